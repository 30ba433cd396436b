// The playground of parvix-host's page at /: composes the request of the chosen image, box,
// format, fill (fit, cover, smart cover, or cover on a focal point clicked on the whole image) and
// quality, fetches the thumbnail, and shows its URL, the format that came back, its
// size in pixels and bytes and the host's time for it (the Server-Timing field of the answer);
// on demand, the same request in every format side by side, each with its bytes, its share of the
// first format's bytes, its look (SSIM to the lossless format's answer) and its times. Everything
// shown is set as text, never as markup.
'use strict';
(() => {
  // What the host says the page offers (host/pages.h, PageDescription).
  const page = JSON.parse(document.getElementById('page-description').textContent);
  const $ = (id) => document.getElementById(id);
  const result = $('result');
  const thumbnail = $('thumbnail');
  const form = $('controls');
  const FREE_ENTRY_DELAY_MS = 300;
  // The formats offered, in order (host/site/thumbnail_page.h, kPageFormats, whose facts come
  // from include/output_formats.h): those with a type are compared, against the first; one
  // without (AUTO) answers in the type the browser accepts.
  const formatOf = (word) => page.formats.find((f) => f.word === word);
  const wordOfType = (type) => (page.formats.find((f) => f.type === type) || {}).word;
  const compared = page.formats.filter((f) => f.type !== null);
  // The comparison's reference for the look: the lossless format's answer, the same resize
  // without coding losses.
  const lossless = compared.findIndex((f) => f.lossless);

  if (page.images.length === 0) {
    $('playground').hidden = true;
    $('compare').hidden = true;
    return;
  }

  // The request text of host/thumbnail_page.cc, RequestText: "400:300;JPG:75;/srv/images/a.jpg;",
  // the fill words after the format word: "400:400;WEBP,COVER,FOCUS30,60:75;/srv/images/a.jpg;".
  const requestText = (box, format, quality, path, fill) =>
    `${box[0]}:${box[1]};${format}${fill ? `,${fill}` : ''}:${quality};${path};`;

  // The URL of a request: one the host prepared (signed, where it signs), else, where visitors
  // may compose requests, the mount's path and the text (PlainRequestUrl); else none.
  const urlFor = (text) => {
    if (Object.prototype.hasOwnProperty.call(page.requests, text)) return page.requests[text];
    return page.visitor_requests ? `${page.mount}?${text}` : null;
  };

  // "queue;dur=0.042, work;dur=37.500" -> { queue: 0.042, work: 37.5 }
  const parseServerTiming = (field) => {
    const timing = {};
    for (const metric of (field || '').split(',')) {
      const [name, ...params] = metric.trim().split(';');
      for (const param of params) {
        const [key, value] = param.trim().split('=');
        if (key === 'dur' && name) timing[name.trim()] = Number(value);
      }
    }
    return timing;
  };

  const formatMs = (ms) => (ms < 10 ? ms.toFixed(2) : ms.toFixed(1));

  // --- the controls, from the description -------------------------------------------------

  // fill: the index of the chosen way of filling the box (page.fills); focus: the focal point
  // clicked, [x, y] in whole percents of the image's width and height, or null.
  const state = {
    image: 0, box: null, format: page.formats[0].word, quality: page.quality, fill: 0, focus: null,
  };
  // The fill words of the request: the chosen fill's, with the focal point where it covers.
  const fillWords = () => {
    const words = page.fills[state.fill].words;
    return state.focus && words === 'COVER' ? `COVER,FOCUS${state.focus[0]},${state.focus[1]}`
                                            : words;
  };
  // How the request fills the box, for people: "" for the fit, else ", cover at 30 %, 60 %".
  const fillText = () => {
    const fill = page.fills[state.fill];
    if (!fill.words) return '';
    return state.focus && fill.words === 'COVER'
        ? `, cover at ${state.focus[0]} %, ${state.focus[1]} %` : `, ${fill.label.toLowerCase()}`;
  };
  const boxes = $('boxes');
  const defaultBox =
      page.boxes.findIndex((b) => b[0] === 400 && b[1] === 300) >= 0
          ? page.boxes.findIndex((b) => b[0] === 400 && b[1] === 300) : 0;
  page.boxes.forEach((box, i) => {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'box';
    input.value = `${box[0]}x${box[1]}`;
    input.checked = i === defaultBox;
    label.append(input, ` ${box[0]}\u00d7${box[1]}`);
    boxes.append(label);
  });
  state.box = page.boxes[defaultBox];
  const freeWidth = $('box-width');
  const freeHeight = $('box-height');
  if (page.free_box) {
    [freeWidth.value, freeHeight.value] = state.box;
  } else {
    $('free-box').hidden = true;
  }
  const quality = $('quality');
  quality.value = page.quality;
  $('quality-value').textContent = page.quality;
  // Without visitors' requests only the prepared quality exists; some formats have none.
  const offerQuality = () => {
    $('quality-set').disabled = !page.visitor_requests || !formatOf(state.format).quality;
  };
  offerQuality();
  if (!page.formats.some((f) => f.type === null)) $('auto-hint').hidden = true;

  const fills = $('fills');
  page.fills.forEach((fill, i) => {
    const label = document.createElement('label');
    const input = document.createElement('input');
    input.type = 'radio';
    input.name = 'fill';
    input.value = fill.words;
    input.checked = i === 0;
    label.append(input, ` ${fill.label}`);
    fills.append(label);
  });
  const coverFill = page.fills.findIndex((f) => f.words === 'COVER');
  // A focal point needs COVER among the fills and a host where visitors compose requests.
  if (!page.focus || coverFill < 0) $('focus-set').hidden = true;

  const galleryButtons = Array.from(document.querySelectorAll('#gallery button[data-image]'));
  const focusImage = $('focus-image');
  const focusMark = $('focus-mark');
  const showFocus = () => {
    focusMark.hidden = state.focus === null;
    $('focus-clear').hidden = state.focus === null;
    if (state.focus) {
      focusMark.style.left = `${state.focus[0]}%`;
      focusMark.style.top = `${state.focus[1]}%`;
      $('focus-value').textContent =
          `Focal point: ${state.focus[0]} % across, ${state.focus[1]} % down (FOCUS${state.focus[0]},${state.focus[1]}).`;
    } else {
      $('focus-value').textContent = 'Click the image to cover the box around a point.';
    }
  };
  const markChosen = () => {
    for (const button of galleryButtons) {
      const chosen = Number(button.dataset.image) === state.image;
      button.setAttribute('aria-pressed', String(chosen));
      // The picker shows the whole image: the gallery's thumbnail of it, already loaded.
      const img = chosen && button.querySelector('img');
      if (img && focusImage.src !== (img.currentSrc || img.src)) {
        focusImage.src = img.currentSrc || img.src;
        focusImage.alt = `${page.images[state.image].name}: click to set the focal point`;
      }
    }
  };

  // --- fetching and showing ----------------------------------------------------------------

  let latest = 0;  // the number of the last request made; older answers are dropped
  const objectUrls = new WeakMap();  // img -> the object URL it shows, revoked when replaced

  // Empties `img`, revoking the object URL it showed.
  const clear = (img) => {
    img.removeAttribute('src');
    if (objectUrls.has(img)) URL.revokeObjectURL(objectUrls.get(img));
    objectUrls.delete(img);
  };

  // Shows `src` in `img` (a src set again to the same URL loads again); resolves to whether it
  // decoded.
  const showIn = (img, src) => new Promise((resolve) => {
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    clear(img);
    img.src = src;
    if (src.startsWith('blob:')) objectUrls.set(img, src);
  });

  // The answer to `url` by the page's own fetch, never from the browser's cache (the times shown
  // are this request's), shown in `img` when it is an image and `current()` still holds:
  // { status, image, type, bytes, timing, fetchMs, decoded }, or null when no longer current.
  async function fetchInto(url, img, current, signal) {
    const start = performance.now();
    const response = await fetch(url, { cache: 'no-store', signal });
    const blob = await response.blob();
    const answer = {
      status: `${response.status} ${response.statusText}`.trim(),
      image: response.ok && blob.type.startsWith('image/'),
      type: blob.type,
      bytes: blob.size,
      timing: parseServerTiming(response.headers.get('Server-Timing')),
      fetchMs: performance.now() - start,
      cached: false,
      blob,
    };
    if (!current()) return null;
    if (!answer.image) {
      clear(img);
      return { ...answer, decoded: false };
    }
    const decoded = await showIn(img, URL.createObjectURL(blob));
    return current() ? { ...answer, decoded } : null;
  }

  // What the browser's resource timing last told of each URL that an img loaded itself.
  const browserAnswers = new Map();

  // The answer to `url` as `img` loads it itself, so that the browser's own Accept goes with the
  // request (a fetch sends */*), its facts read from the browser's resource timing of it. An
  // answer taken from the browser's memory of the page's images leaves no new timing: it shows
  // the facts of the last load of that URL, marked cached.
  async function loadInto(url, img, current) {
    const absolute = new URL(url, window.location.href).href;
    performance.clearResourceTimings();  // the buffer is bounded; only this load's is read
    const decoded = await showIn(img, url);
    if (!current()) return null;
    const entry = performance.getEntriesByName(absolute, 'resource').pop();
    if (entry) {
      const timing = {};
      for (const metric of entry.serverTiming || []) timing[metric.name] = metric.duration;
      browserAnswers.set(absolute, {
        status: entry.responseStatus ? String(entry.responseStatus) : 'status not reported',
        image: decoded,
        type: entry.contentType || '',
        bytes: entry.encodedBodySize,
        timing,
        fetchMs: entry.duration,
        cached: entry.transferSize === 0,
      });
    }
    const known = browserAnswers.get(absolute);
    const answer = known ? { ...known, cached: known.cached || !entry }
                         : { status: 'not reported', image: decoded, type: '', bytes: null,
                             timing: {}, fetchMs: null, cached: true };
    return { ...answer, decoded };
  }

  const bytesText = (bytes) =>
    (bytes === null ? 'not reported' : `${bytes.toLocaleString('en')} bytes`);
  const hostTime = (timing) => ('work' in timing
      ? `${formatMs(timing.work)} ms work, ${formatMs(timing.queue)} ms queued` : 'not given');

  const showFigures = (figures) => {
    for (const [id, text] of Object.entries(figures)) $(id).textContent = text;
  };

  async function update(number) {
    const image = page.images[state.image];
    const format = formatOf(state.format);
    const text = requestText(state.box, format.word, state.quality, image.path, fillWords());
    const url = urlFor(text);
    $('image-name').textContent = image.name;
    markChosen();
    if (url === null) {
      result.dataset.state = 'error';
      $('request-url').value = '';
      showFigures({ 'shown-status': 'not offered by this host' });
      return;
    }
    const absolute = new URL(url, window.location.href).href;
    $('request-url').value = absolute;
    result.dataset.state = 'loading';
    showFigures({ 'shown-status': 'making\u2026' });
    thumbnail.alt =
        `${image.name} at ${state.box[0]}\u00d7${state.box[1]}${fillText()} in ${format.word}`;
    const current = () => number === latest;
    let answer;
    try {
      answer = format.type !== null ? await fetchInto(url, thumbnail, current)
                                    : await loadInto(url, thumbnail, current);
    } catch (e) {
      if (!current()) return;
      result.dataset.state = 'error';
      showFigures({ 'shown-status': `failed: ${e.message}` });
      return;
    }
    if (answer === null) return;
    result.dataset.url = absolute;
    const came = answer.type ? `${wordOfType(answer.type) || '?'} (${answer.type})`
                             : 'not reported by this browser';
    const status = `${answer.status}${answer.type ? `, ${answer.type}` : ''}` +
                   (answer.cached ? ', from the browser\u2019s cache' : '');
    if (!answer.image || !answer.decoded) {
      result.dataset.state = 'error';
      showFigures({
        'shown-format': answer.image ? came : '\u2013',
        'shown-size': '\u2013',
        'shown-bytes': bytesText(answer.bytes),
        'shown-time': hostTime(answer.timing),
        'shown-status': answer.image ? `${status}, not an image the browser can show` : status,
      });
      return;
    }
    showFigures({
      'shown-format': format.type !== null ? came : `${came}, by your browser\u2019s Accept`,
      'shown-size': `${thumbnail.naturalWidth} \u00d7 ${thumbnail.naturalHeight} px`,
      'shown-bytes': bytesText(answer.bytes),
      'shown-time': hostTime(answer.timing),
      'shown-status': status,
    });
    result.dataset.state = 'ready';
  }

  // --- the look: SSIM of an answer to the lossless one ------------------------------------

  // The luma (BT.601 weights) of the image `blob` as this browser decodes it, composed over white
  // as the formats without alpha are: { width, height, luma } (a Float32Array, rows top to
  // bottom).
  async function lumaOf(blob) {
    const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none' });
    const { width, height } = bitmap;
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.fillStyle = '#fff';
    context.fillRect(0, 0, width, height);
    context.drawImage(bitmap, 0, 0);
    bitmap.close();
    const rgba = context.getImageData(0, 0, width, height).data;
    const luma = new Float32Array(width * height);
    for (let i = 0; i < luma.length; ++i) {
      luma[i] = 0.299 * rgba[4 * i] + 0.587 * rgba[4 * i + 1] + 0.114 * rgba[4 * i + 2];
    }
    return { width, height, luma };
  }

  // The 11-tap Gaussian of sigma 1.5, its taps summing to 1.
  const GAUSS_RADIUS = 5;
  const GAUSS = (() => {
    const taps = [];
    for (let i = -GAUSS_RADIUS; i <= GAUSS_RADIUS; ++i) {
      taps.push(Math.exp(-(i * i) / (2 * 1.5 * 1.5)));
    }
    const total = taps.reduce((a, b) => a + b, 0);
    return Float32Array.from(taps, (t) => t / total);
  })();

  // `plane` (width x height) blurred by GAUSS along both axes, edges extended by their last pixel.
  const blur = (plane, width, height) => {
    const across = new Float32Array(plane.length);
    const out = new Float32Array(plane.length);
    const clamp = (v, last) => (v < 0 ? 0 : v > last ? last : v);
    for (let y = 0; y < height; ++y) {
      const row = y * width;
      for (let x = 0; x < width; ++x) {
        let sum = 0;
        for (let i = -GAUSS_RADIUS; i <= GAUSS_RADIUS; ++i) {
          sum += GAUSS[i + GAUSS_RADIUS] * plane[row + clamp(x + i, width - 1)];
        }
        across[row + x] = sum;
      }
    }
    for (let y = 0; y < height; ++y) {
      for (let x = 0; x < width; ++x) {
        let sum = 0;
        for (let i = -GAUSS_RADIUS; i <= GAUSS_RADIUS; ++i) {
          sum += GAUSS[i + GAUSS_RADIUS] * across[clamp(y + i, height - 1) * width + x];
        }
        out[y * width + x] = sum;
      }
    }
    return out;
  };

  // Structural similarity (Wang et al. 2004) of two lumas of one size, as the benchmarks measure
  // it (bench/image_quality.h): Gaussian windows, K1 0.01, K2 0.03, averaged over every pixel.
  const ssim = (a, b) => {
    const { width, height } = a;
    const n = width * height;
    const product = (p, q) => Float32Array.from(p, (v, i) => v * q[i]);
    const meanA = blur(a.luma, width, height);
    const meanB = blur(b.luma, width, height);
    const meanAA = blur(product(a.luma, a.luma), width, height);
    const meanBB = blur(product(b.luma, b.luma), width, height);
    const meanAB = blur(product(a.luma, b.luma), width, height);
    const c1 = (0.01 * 255) ** 2;
    const c2 = (0.03 * 255) ** 2;
    let sum = 0;
    for (let i = 0; i < n; ++i) {
      const ma = meanA[i];
      const mb = meanB[i];
      const va = meanAA[i] - ma * ma;
      const vb = meanBB[i] - mb * mb;
      const cov = meanAB[i] - ma * mb;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
    }
    return sum / n;
  };

  // --- the comparison: the chosen request in every format with a type ---------------------

  const compareView = $('compare-view');
  const compareToggle = $('compare-toggle');
  const cells = compared.map((format) => {
    const cell = $('compare-cell').content.firstElementChild.cloneNode(true);
    cell.dataset.format = format.word;
    cell.querySelector('.cell-format').textContent = format.word;
    cell.querySelector('[data-figure="relative"]').previousElementSibling.textContent =
        `Of ${compared[0].word}`;
    $('compare-cells').append(cell);
    return cell;
  });
  $('compare-look-hint').textContent = lossless < 0 ? '' :
      `Look: SSIM of each answer's luma to the lossless ${compared[lossless].word} of the same ` +
      'box, as this browser decodes both (1.000: the same pixels).';
  let compareOpen = false;
  let comparing = null;  // the AbortController of the comparison under way
  let compareShown = null;  // the subject of the comparison shown whole, or null
  let updating = false;  // a playground request is under way
  // What the comparison shows: the image, the box, the fill and the quality, not the format.
  const compareSubject = () => JSON.stringify([state.image, state.box, fillWords(), state.quality]);

  const showCell = (cell, figures) => {
    for (const [name, text] of Object.entries(figures)) {
      cell.querySelector(`[data-figure="${name}"]`).textContent = text;
    }
  };

  // Shows in each cell whose answer is in `shown` (by cell) its look: the SSIM of its luma to the
  // lossless format's, which shows itself as the reference. False when `current()` no longer
  // holds.
  async function showLooks(shown, current) {
    const showLook = (i, text, title, value) => {
      showCell(cells[i], { look: text });
      cells[i].querySelector('[data-figure="look"]').title = title;
      if (value !== undefined) cells[i].dataset.ssim = value;
    };
    let referenceLuma = null;
    try {
      if (lossless >= 0 && shown[lossless]) referenceLuma = await lumaOf(shown[lossless]);
    } catch (e) {
      referenceLuma = null;  // a canvas that cannot read the reference: no look to show
    }
    if (referenceLuma === null) {
      for (const i of shown.keys()) if (shown[i]) showLook(i, 'no reference', 'no lossless answer');
      return current();
    }
    for (const [i, blob] of shown.entries()) {
      if (!current()) return false;
      if (!blob) continue;
      const what = compared[lossless].word;
      if (i === lossless) {
        showLook(i, '1.000, reference', `the reference: the lossless ${what} thumbnail`, '1');
        continue;
      }
      let luma;
      try {
        luma = await lumaOf(blob);
      } catch (e) {
        showLook(i, 'not decoded', `this browser's canvas cannot read it: ${e.message}`);
        continue;
      }
      if (luma.width !== referenceLuma.width || luma.height !== referenceLuma.height) {
        showLook(i, 'another size', `${luma.width}x${luma.height} against the ${what}'s ` +
                 `${referenceLuma.width}x${referenceLuma.height}`);
        continue;
      }
      const value = ssim(luma, referenceLuma);
      showLook(i, `SSIM ${value.toFixed(3)}`,
               `SSIM ${value.toFixed(3)} to the lossless ${what} thumbnail`, String(value));
    }
    return current();
  }

  // Fetches the chosen image at the chosen box and quality in each compared format, one after
  // the other so that no fetch's time includes another's work, and shows each beside the others.
  async function compare() {
    if (comparing) comparing.abort();
    const controller = new AbortController();
    comparing = controller;
    const current = () => comparing === controller;
    const key = compareSubject();
    compareShown = null;
    const image = page.images[state.image];
    const [w, h] = state.box;
    const fill = fillWords();
    const subject = `${image.name} at ${w}\u00d7${h}${fillText()}, quality ${state.quality}`;
    $('compare-cells').style.setProperty('--box-ratio', `${w} / ${h}`);
    compareView.dataset.state = 'loading';
    $('compare-subject').textContent = `${subject}: making\u2026`;
    for (const cell of cells) {
      cell.dataset.state = 'loading';
      delete cell.dataset.url;
      delete cell.dataset.bytes;
      delete cell.dataset.ssim;
      showCell(cell, {
        bytes: '\u2013', relative: '\u2013', look: '\u2013', fetch: '\u2013', host: '\u2013',
      });
      cell.querySelector('[data-figure="look"]').removeAttribute('title');
    }
    let reference = null;  // the first format's bytes
    const shown = [];  // the answers shown, by cell
    for (const [i, format] of compared.entries()) {
      const cell = cells[i];
      const img = cell.querySelector('img');
      const url = urlFor(requestText(state.box, format.word, state.quality, image.path, fill));
      img.alt = `${image.name} at ${w}\u00d7${h}${fillText()} in ${format.word}`;
      if (url === null) {
        clear(img);
        cell.dataset.state = 'error';
        showCell(cell, { bytes: 'not offered by this host' });
        continue;
      }
      let answer;
      try {
        answer = await fetchInto(url, img, current, controller.signal);
      } catch (e) {
        if (!current()) return;
        cell.dataset.state = 'error';
        showCell(cell, { bytes: `failed: ${e.message}` });
        continue;
      }
      if (answer === null) return;
      cell.dataset.url = new URL(url, window.location.href).href;
      if (!answer.image || !answer.decoded) {
        cell.dataset.state = 'error';
        showCell(cell, { bytes: answer.image ? 'not shown by this browser' : answer.status,
                         fetch: `${formatMs(answer.fetchMs)} ms` });
        continue;
      }
      if (i === 0) reference = answer.bytes;
      shown[i] = answer.blob;
      cell.dataset.bytes = answer.bytes;
      showCell(cell, {
        bytes: bytesText(answer.bytes),
        relative: reference ? `${Math.round((100 * answer.bytes) / reference)}%` : '\u2013',
        fetch: `${formatMs(answer.fetchMs)} ms`,
        host: 'work' in answer.timing ? `${formatMs(answer.timing.work)} ms` : 'not given',
      });
      cell.dataset.state = 'ready';
    }
    if (!(await showLooks(shown, current))) return;
    $('compare-subject').textContent = subject;
    compareView.dataset.state = 'ready';
    compareShown = key;
  }

  const stopComparing = () => {
    if (comparing) comparing.abort();
    comparing = null;
  };

  // The playground's request, then, with the comparison open and its subject changed, the
  // comparison's: never both at once, so that neither's times include the other's work.
  async function refresh() {
    const number = ++latest;
    stopComparing();
    updating = true;
    try {
      await update(number);
    } finally {
      if (number === latest) updating = false;
    }
    if (number === latest && compareOpen && compareShown !== compareSubject()) await compare();
  }

  // --- events ------------------------------------------------------------------------------

  boxes.addEventListener('change', (event) => {
    const [w, h] = event.target.value.split('x').map(Number);
    state.box = [w, h];
    if (page.free_box) [freeWidth.value, freeHeight.value] = state.box;
    refresh();
  });
  let freeTimer = 0;
  const freeEntry = () => {
    const w = Number(freeWidth.value);
    const h = Number(freeHeight.value);
    if (!freeWidth.checkValidity() || !freeHeight.checkValidity() || !(w >= 1 && h >= 1)) return;
    for (const input of boxes.querySelectorAll('input')) input.checked = input.value === `${w}x${h}`;
    state.box = [w, h];
    clearTimeout(freeTimer);
    freeTimer = setTimeout(refresh, FREE_ENTRY_DELAY_MS);
  };
  freeWidth.addEventListener('input', freeEntry);
  freeHeight.addEventListener('input', freeEntry);
  // Chooses the fill of index `i` in the form and the state.
  const chooseFill = (i) => {
    state.fill = i;
    for (const [n, input] of fills.querySelectorAll('input').entries()) input.checked = n === i;
  };
  form.addEventListener('change', (event) => {
    if (event.target.name === 'fill') {
      chooseFill(page.fills.findIndex((f) => f.words === event.target.value));
      // A focal point places the cover alone: the fit has none, and SMART finds its own place.
      if (state.fill !== coverFill) state.focus = null;
      showFocus();
      refresh();
    } else if (event.target.name === 'format') {
      state.format = event.target.value;
      offerQuality();
      refresh();
    } else if (event.target === quality) {
      state.quality = Number(quality.value);
      refresh();
    }
  });
  quality.addEventListener('input', () => { $('quality-value').textContent = quality.value; });
  form.addEventListener('submit', (event) => event.preventDefault());
  // A click on the whole image sets the focal point, in whole percents of its width and height,
  // and covers the box around it.
  $('focus-picker').addEventListener('click', (event) => {
    const r = focusImage.getBoundingClientRect();
    if (!page.focus || coverFill < 0 || r.width === 0 || r.height === 0) return;
    const percent = (at, size) => Math.min(100, Math.max(0, Math.round((100 * at) / size)));
    state.focus = [percent(event.clientX - r.left, r.width), percent(event.clientY - r.top, r.height)];
    chooseFill(coverFill);
    showFocus();
    refresh();
  });
  $('focus-clear').addEventListener('click', () => {
    state.focus = null;
    showFocus();
    refresh();
  });
  for (const button of galleryButtons) {
    button.addEventListener('click', () => {
      state.image = Number(button.dataset.image);
      refresh();
      $('playground').scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    });
  }
  compareToggle.addEventListener('click', () => {
    compareOpen = !compareOpen;
    compareView.hidden = !compareOpen;
    compareToggle.setAttribute('aria-expanded', String(compareOpen));
    compareToggle.textContent = compareOpen ? 'Hide the comparison' : 'Compare the formats';
    if (!compareOpen) {
      stopComparing();
    } else if (!updating && compareShown !== compareSubject()) {
      compare();  // else the playground's request under way starts it when done
    }
  });
  $('copy').addEventListener('click', async () => {
    const field = $('request-url');
    try {
      await navigator.clipboard.writeText(field.value);
    } catch (e) {
      field.select();
      document.execCommand('copy');
    }
    $('copy').textContent = 'Copied';
    setTimeout(() => { $('copy').textContent = 'Copy'; }, 1200);
  });

  refresh();
})();
