// The playground of parvix-host's page at /: composes the request of the chosen image, box,
// format and quality, fetches the thumbnail, and shows its URL, its size in pixels and bytes and
// the host's time for it (the Server-Timing field of the answer). Everything shown is set as
// text, never as markup.
'use strict';
(() => {
  // What the host says the page offers (host/pages.h, PageDescription).
  const page = JSON.parse(document.getElementById('page-description').textContent);
  const $ = (id) => document.getElementById(id);
  const result = $('result');
  const thumbnail = $('thumbnail');
  const form = $('controls');
  const FREE_ENTRY_DELAY_MS = 300;

  if (page.images.length === 0) {
    $('playground').hidden = true;
    return;
  }

  // The request text of host/pages.cc, RequestText: "400:300;JPG:75;/srv/images/a%20b.jpg;".
  const requestText = (box, format, quality, path) =>
    `${box[0]}:${box[1]};${format}:${quality};${path};`;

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

  const state = { image: 0, box: null, format: 'JPG', quality: page.quality };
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
  // Without visitors' requests only the prepared quality exists.
  if (!page.visitor_requests) $('quality-set').disabled = true;

  const galleryButtons = Array.from(document.querySelectorAll('#gallery button[data-image]'));
  const markChosen = () => {
    for (const button of galleryButtons) {
      button.setAttribute('aria-pressed', String(Number(button.dataset.image) === state.image));
    }
  };

  // --- fetching and showing ----------------------------------------------------------------

  let latest = 0;  // the number of the last request made; older answers are dropped
  let shownUrl = null;  // the object URL on the image now

  const showFigures = (figures) => {
    for (const [id, text] of Object.entries(figures)) $(id).textContent = text;
  };

  async function update() {
    const image = page.images[state.image];
    const text = requestText(state.box, state.format, state.quality, image.path);
    const url = urlFor(text);
    $('image-name').textContent = image.name;
    markChosen();
    const number = ++latest;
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
    let response;
    let blob;
    try {
      // Never from the browser's cache: the time shown is the host's for this request.
      response = await fetch(url, { cache: 'no-store' });
      blob = await response.blob();
    } catch (e) {
      if (number !== latest) return;
      result.dataset.state = 'error';
      showFigures({ 'shown-status': `failed: ${e.message}` });
      return;
    }
    if (number !== latest) return;
    const timing = parseServerTiming(response.headers.get('Server-Timing'));
    const time = 'work' in timing
        ? `${formatMs(timing.work)} ms work, ${formatMs(timing.queue)} ms queued` : 'not given';
    const status = `${response.status} ${response.statusText}`.trim();
    if (!response.ok || !blob.type.startsWith('image/')) {
      thumbnail.removeAttribute('src');
      result.dataset.state = 'error';
      showFigures({ 'shown-size': '\u2013', 'shown-bytes': `${blob.size.toLocaleString('en')} bytes`,
                    'shown-time': time, 'shown-status': status });
      result.dataset.url = absolute;
      return;
    }
    const objectUrl = URL.createObjectURL(blob);
    thumbnail.onload = () => {
      if (number !== latest) return;
      showFigures({
        'shown-size': `${thumbnail.naturalWidth} \u00d7 ${thumbnail.naturalHeight} px`,
        'shown-bytes': `${blob.size.toLocaleString('en')} bytes`,
        'shown-time': time,
        'shown-status': `${status}, ${blob.type}`,
      });
      result.dataset.url = absolute;
      result.dataset.state = 'ready';
    };
    thumbnail.onerror = () => {
      if (number !== latest) return;
      result.dataset.state = 'error';
      showFigures({ 'shown-status': `${status}, not an image the browser can show` });
      result.dataset.url = absolute;
    };
    thumbnail.alt = `${image.name} at ${state.box[0]}\u00d7${state.box[1]}`;
    thumbnail.src = objectUrl;
    if (shownUrl) URL.revokeObjectURL(shownUrl);
    shownUrl = objectUrl;
  }

  // --- events ------------------------------------------------------------------------------

  boxes.addEventListener('change', (event) => {
    const [w, h] = event.target.value.split('x').map(Number);
    state.box = [w, h];
    if (page.free_box) [freeWidth.value, freeHeight.value] = state.box;
    update();
  });
  let freeTimer = 0;
  const freeEntry = () => {
    const w = Number(freeWidth.value);
    const h = Number(freeHeight.value);
    if (!freeWidth.checkValidity() || !freeHeight.checkValidity() || !(w >= 1 && h >= 1)) return;
    for (const input of boxes.querySelectorAll('input')) input.checked = input.value === `${w}x${h}`;
    state.box = [w, h];
    clearTimeout(freeTimer);
    freeTimer = setTimeout(update, FREE_ENTRY_DELAY_MS);
  };
  freeWidth.addEventListener('input', freeEntry);
  freeHeight.addEventListener('input', freeEntry);
  form.addEventListener('change', (event) => {
    if (event.target.name === 'format') {
      state.format = event.target.value;
      // A GIF has no quality to set.
      $('quality-set').disabled = !page.visitor_requests || state.format === 'GIF';
      update();
    } else if (event.target === quality) {
      state.quality = Number(quality.value);
      update();
    }
  });
  quality.addEventListener('input', () => { $('quality-value').textContent = quality.value; });
  form.addEventListener('submit', (event) => event.preventDefault());
  for (const button of galleryButtons) {
    button.addEventListener('click', () => {
      state.image = Number(button.dataset.image);
      update();
      $('playground').scrollIntoView({ behavior: 'smooth', block: 'nearest' });
    });
  }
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

  update();
})();
