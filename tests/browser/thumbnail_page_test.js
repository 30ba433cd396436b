#!/usr/bin/env node
// Loads parvix-host's page in Debian's Chromium, checks that every thumbnail of its gallery was
// served as a JPEG, decoded, and has the size its source image fits to in the gallery's box, then
// drives the playground: each new box, format, image and quality changes the request, and the
// figures shown (format, size in pixels, bytes, the host's time) are those of the answer the
// page's own fetch got; AUTO comes back as AVIF, chosen by Chromium's own image Accept; the
// comparison shows the request decoded in every format with the bytes of each answer and its look
// (the SSIM of its luma to the lossless PNG's, which shows itself as the reference), in cells
// that keep their place while the answers arrive. Filling the box: Cover gives exactly the box
// (an image smaller than it, the largest square at its own size), Smart adds SMART to the
// request, and a click on the whole image sets a focal point that the request carries as
// FOCUSx,y. Then the page as a signing host with allowed
// boxes would describe it. Screenshots of both are left in the artefacts folder. Last, images of
// 1x1, 2x3, 399x249 and 1600x1 come back in every format and decode at their size.
//
// usage: node thumbnail_page_test.js --host PARVIX_HOST --modules NODE_MODULES_DIR
//                                    --artefacts DIR
//
// The images folder is made here: real photos of mate-backgrounds (copied: the imaging library
// does not follow symbolic links) and PNGs of odd sizes written by this script.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { createRequire } = require('node:module');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
// The box of the gallery's 1x thumbnails (host/site/thumbnail_page.cc), which a screen of one device pixel per
// CSS pixel shows.
const BOX = { width: 120, height: 90 };
const PHOTOS = [
  '/usr/share/backgrounds/mate/nature/Garden.jpg',                 // 2560 x 1600
  '/usr/share/backgrounds/mate/nature/Storm.jpg',                  // 1920 x 1280
  '/usr/share/backgrounds/mate/abstract/Silk.png',                 // 1600 x 1200, RGBA
  '/usr/share/backgrounds/mate/desktop/Ubuntu-Mate-Cold-no-logo.png', // 1920 x 1280, RGB
];
// width x height of PNGs written here: wide, tall, and smaller than the box (never enlarged), and
// the name of each, the last one with characters that HTML and URLs escape.
const GENERATED = [
  [1001, 37, 'generated-1001x37.png'],
  [45, 777, 'generated-45x777.png'],
  [61, 47, 'generated 61x47 & <odd> "name\'s".png'],
  // Tiny and odd sizes, asked for in every format at a box they fit in whole (checkOddSizes).
  [1, 1, 'generated-1x1.png'],
  [2, 3, 'generated-2x3.png'],
  [399, 249, 'generated-399x249.png'],
  [1600, 1, 'generated-1600x1.png'],
];
// The generated images checkOddSizes asks for in every format.
const ODD_SIZES = GENERATED.slice(3);
// The formats the comparison shows, in its order, with the Content-Type of each one's answers.
const COMPARED = [
  ['JPG', 'image/jpeg'], ['GIF', 'image/gif'], ['WEBP', 'image/webp'], ['AVIF', 'image/avif'],
  ['PNG', 'image/png'],
];
// The compared format whose answer is the reference of the others' look: lossless.
const LOSSLESS = 'PNG';
const HOST_START_MS = 15000;
const PAGE_MS = 60000;
const OVERALL_MS = 150000;

function fail(message) {
  throw new Error(message);
}

function parseArgs(argv) {
  const args = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) fail(`bad argument '${argv[i]}'`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  if (!args.host || !args.modules || !args.artefacts) {
    fail('usage: thumbnail_page_test.js --host PARVIX_HOST --modules NODE_MODULES_DIR ' +
         '--artefacts DIR');
  }
  return args;
}

// --- PNG writing and image size reading --------------------------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An 8-bit RGB PNG of a colour gradient.
function makePng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // bit depth
  header[9] = 2;  // colour type: RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      rows[row + 1 + x * 3] = (x * 255) / Math.max(1, width - 1);
      rows[row + 2 + x * 3] = (y * 255) / Math.max(1, height - 1);
      rows[row + 3 + x * 3] = ((x + y) * 7) & 255;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', header),
    pngChunk('IDAT', zlib.deflateSync(rows)),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}

// The stored width and height of a PNG or baseline/progressive JPEG file.
function imageSize(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.readUInt32BE(0) === 0x89504e47) {
    return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  }
  if (bytes[0] === 0xff && bytes[1] === 0xd8) {
    let at = 2;
    while (at + 9 < bytes.length) {
      if (bytes[at] !== 0xff) fail(`${file}: bad JPEG marker at ${at}`);
      const marker = bytes[at + 1];
      const length = bytes.readUInt16BE(at + 2);
      const isFrame = marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker);
      if (isFrame) return { width: bytes.readUInt16BE(at + 7), height: bytes.readUInt16BE(at + 5) };
      at += 2 + length;
    }
  }
  fail(`${file}: not a PNG or JPEG this test can read the size of`);
}

// The size the extension fits an image to (src/thumbnail/thumbnail_maker.h, FitToBounds): never
// enlarged; the width ratio is held in single precision and the quotients are truncated, so the
// side that sets the scale ends at its bound or one below; a side never comes out below 1.
function fittedSize(width, height, box) {
  const widthRatio = width > box.width ? Math.fround(width / box.width) : 1;
  const heightRatio = height > box.height ? height / box.height : 1;
  const scale = Math.max(widthRatio, heightRatio);
  return {
    width: Math.max(1, Math.trunc(width / scale)),
    height: Math.max(1, Math.trunc(height / scale)),
  };
}

// --- the host ----------------------------------------------------------------------------------

function startHost(exe, imagesDir) {
  const child = spawn(exe, ['--listen', '127.0.0.1:0', '--images', imagesDir, '--threads', '2'],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(
        () => reject(new Error(`parvix-host did not start in ${HOST_START_MS} ms:\n${log}`)),
        HOST_START_MS);
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)\//.exec(log);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(new Error(`cannot run ${exe}: ${e.message}`));
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`parvix-host exited (${signal || code}) before listening:\n${log}`));
    });
  });
  return { child, ready, log: () => log };
}

// --- the playground ----------------------------------------------------------------------------

// A file name as the host percent-encodes it in a request (host/site/thumbnail_page.cc, UrlEncode).
const urlEncoded = (name) => encodeURIComponent(name).replace(
    /[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

// Waits until the playground shows the answer to a request whose URL holds each of `parts`, and
// returns what it shows: { url, format, width, height, bytes, queueMs, workMs, status }.
async function shown(page, parts) {
  await page.waitForFunction((want) => {
    const result = document.getElementById('result');
    return result.dataset.state === 'ready' &&
           want.every((part) => (result.dataset.url || '').includes(part));
  }, parts);
  const text = await page.evaluate(() => Object.fromEntries(
      ['request-url', 'shown-format', 'shown-size', 'shown-bytes', 'shown-time',
       'shown-status'].map(
          (id) => [id, id === 'request-url' ? document.getElementById(id).value
                                            : document.getElementById(id).textContent])));
  const size = /^(\d+) \u00d7 (\d+) px$/.exec(text['shown-size']);
  const bytes = /^([\d,]+) bytes$/.exec(text['shown-bytes']);
  const time = /^([\d.]+) ms work, ([\d.]+) ms queued$/.exec(text['shown-time']);
  if (!size || !bytes || !time) fail(`the page shows figures of an odd shape: ${JSON.stringify(text)}`);
  return {
    url: text['request-url'],
    format: text['shown-format'],
    width: Number(size[1]),
    height: Number(size[2]),
    bytes: Number(bytes[1].replace(/,/g, '')),
    workMs: Number(time[1]),
    queueMs: Number(time[2]),
    status: text['shown-status'],
  };
}

// The size COVER makes of an image in a box (src/thumbnail/thumbnail_maker.h, PlanCover): the box
// exactly, or, where the largest window of the box's shape is smaller than the box, that window
// at the image's own size (never enlarged).
function coveredSize(width, height, box) {
  const scale = Math.min(width / box.width, height / box.height);
  if (scale >= 1) return { width: box.width, height: box.height };
  return { width: Math.round(box.width * scale), height: Math.round(box.height * scale) };
}

// Checks the figures the page shows against the answer its fetch got and the size the image fits
// to in `box` (or `want`, where given); the format shown names the answer's `type`.
function checkFigures(label, figures, answer, source, box, type, want = null) {
  // Times are shown to 0.01 or 0.1 ms: half of that apart at most, and a little more for the
  // binary fractions (16.3 shown for 16.25 is 0.05000000000000071 off).
  const kShownTo = 0.05 + 1e-9;
  const problems = [];
  const word = COMPARED.find(([, t]) => t === type)[0];
  if (!figures.format.startsWith(`${word} (${type})`)) {
    problems.push(`shows the format '${figures.format}', want ${word} (${type})`);
  }
  if (!answer) fail(`${label}: the page shows ${figures.url}, which it never fetched`);
  const timing = /^queue;dur=([\d.]+), work;dur=([\d.]+)$/.exec(answer.headers['server-timing']);
  want ??= fittedSize(source.width, source.height, box);
  if (answer.status !== 200 || answer.headers['content-type'] !== type) {
    problems.push(`answered ${answer.status} ${answer.headers['content-type']}, want 200 ${type}`);
  }
  if (figures.width !== want.width || figures.height !== want.height) {
    problems.push(`shows ${figures.width}x${figures.height}, want ${want.width}x${want.height}`);
  }
  if (String(figures.bytes) !== answer.headers['content-length']) {
    problems.push(`shows ${figures.bytes} bytes, the answer has ${answer.headers['content-length']}`);
  }
  if (!timing) {
    problems.push(`Server-Timing is '${answer.headers['server-timing']}'`);
  } else if (Math.abs(figures.queueMs - Number(timing[1])) > kShownTo ||
             Math.abs(figures.workMs - Number(timing[2])) > kShownTo) {
    problems.push(`shows ${figures.workMs} ms work, ${figures.queueMs} ms queued; ` +
                  `Server-Timing says ${answer.headers['server-timing']}`);
  }
  if (problems.length) fail(`${label}:\n  ${problems.join('\n  ')}`);
  console.log(`ok ${label}: ${figures.width}x${figures.height}, ${figures.bytes} bytes, ` +
              `${figures.workMs} ms work`);
}

// Drives the form: a preset box, a free box, GIF, another image, another quality. Each changes
// the request, and the figures follow the answer.
async function drivePlayground(page, expected, fetched, loaded) {
  const names = [...expected.keys()].sort();
  const first = names[0];
  const odd = GENERATED[2][2];
  const steps = [
    { label: 'first image at the 400x300 preset', act: async () => {},
      part: '?400:300;JPG:75;', name: first, box: { width: 400, height: 300 }, type: 'image/jpeg' },
    { label: 'the 800x600 preset',
      act: () => page.check('input[name="box"][value="800x600"]'),
      part: '?800:600;JPG:75;', name: first, box: { width: 800, height: 600 }, type: 'image/jpeg' },
    { label: 'a free box of 333x222',
      act: async () => {
        await page.fill('#box-width', '333');
        await page.fill('#box-height', '222');
      },
      part: '?333:222;JPG:75;', name: first, box: { width: 333, height: 222 }, type: 'image/jpeg' },
    { label: 'GIF', act: () => page.check('input[name="format"][value="GIF"]'),
      part: '?333:222;GIF:75;', name: first, box: { width: 333, height: 222 }, type: 'image/gif' },
    { label: `the image '${odd}'`,
      act: () => page.click(`#gallery button:has(img[alt=${JSON.stringify(odd)}])`),
      part: '?333:222;GIF:75;',
      name: odd, box: { width: 333, height: 222 }, type: 'image/gif' },
    { label: 'Storm.jpg in JPG',
      act: async () => {
        await page.click('#gallery button:has(img[alt="Storm.jpg"])');
        await page.check('input[name="format"][value="JPG"]');
      },
      part: '?333:222;JPG:75;', name: 'Storm.jpg', box: { width: 333, height: 222 }, type: 'image/jpeg' },
    { label: 'Storm.jpg at quality 20', act: () => page.fill('#quality', '20'),
      part: '?333:222;JPG:20;', name: 'Storm.jpg', box: { width: 333, height: 222 }, type: 'image/jpeg' },
    ...COMPARED.slice(2).map(([word, type]) => ({
      label: `Storm.jpg in ${word}`,
      act: () => page.check(`input[name="format"][value="${word}"]`),
      part: `?333:222;${word}:20;`, name: 'Storm.jpg', box: { width: 333, height: 222 }, type,
    })),
  ];
  let previous = null;
  const seen = new Map();
  for (const step of steps) {
    await step.act();
    const figures = await shown(page, [step.part, `/${urlEncoded(step.name)};`]);
    if (previous && figures.url === previous.url) fail(`${step.label}: the request did not change`);
    checkFigures(step.label, figures, fetched.get(figures.url), expected.get(step.name).source,
                 step.box, step.type);
    if (previous && figures.bytes === previous.bytes) {
      fail(`${step.label}: the bytes shown did not change from ${previous.bytes}`);
    }
    seen.set(step.label, figures);
    previous = figures;
  }
  const q75 = seen.get('Storm.jpg in JPG').bytes;
  const q20 = seen.get('Storm.jpg at quality 20').bytes;
  if (!(q20 < q75)) fail(`quality 20 gave ${q20} bytes, quality 75 ${q75}: not fewer`);

  // AUTO: the img element fetches the answer itself, with Chromium's image Accept, which lists
  // AVIF first; the figures are those of that answer.
  await page.check('input[name="format"][value="AUTO"]');
  const auto = await shown(page, ['?333:222;AUTO:20;', '/Storm.jpg;']);
  checkFigures('Storm.jpg in AUTO', auto, loaded.get(auto.url), expected.get('Storm.jpg').source,
               { width: 333, height: 222 }, 'image/avif');
  if (!auto.format.includes('Accept')) {
    fail(`AUTO: the format shown, '${auto.format}', says not why`);
  }
  await driveComparison(page, fetched, (url) => new URL(url).search.slice(1), 'Storm.jpg',
                        { width: 333, height: 222 }, 20, expected.get('Storm.jpg').source);
  // The copy button puts the URL shown on the clipboard.
  await page.click('#copy');
  await page.waitForFunction(() => document.getElementById('copy').textContent === 'Copied');
}

// Fills the box: Cover, then Smart, then a focal point clicked on the whole image, on a photo
// and on an image smaller than the box. Each changes the request's format text as the fill words
// say, and the answer is exactly the box (or the largest window of its shape, never enlarged).
async function driveFill(page, expected, fetched) {
  const box = { width: 400, height: 400 };
  // The comparison, open, would fetch the same JPG requests again and hide which answer the
  // playground showed.
  if ((await page.getAttribute('#compare-toggle', 'aria-expanded')) === 'true') {
    await page.click('#compare-toggle');
  }
  await page.click('#gallery button:has(img[alt="Garden.jpg"])');
  await page.check('input[name="format"][value="JPG"]');
  await page.fill('#box-width', '400');
  await page.fill('#box-height', '400');
  const fit = await shown(page, ['?400:400;JPG:20;', '/Garden.jpg;']);
  const garden = expected.get('Garden.jpg').source;
  checkFigures('Garden.jpg fitted in 400x400', fit, fetched.get(fit.url), garden, box,
               'image/jpeg');
  if (fit.width === box.width && fit.height === box.height) fail('the fit filled the box');
  const odd = GENERATED[2];
  const steps = [
    { label: 'Garden.jpg covering 400x400',
      act: () => page.check('input[name="fill"][value="COVER"]'),
      part: '?400:400;JPG,COVER:20;', name: 'Garden.jpg' },
    { label: 'Garden.jpg covering 400x400 on its subject',
      act: () => page.check('input[name="fill"][value="COVER,SMART"]'),
      part: '?400:400;JPG,COVER,SMART:20;', name: 'Garden.jpg' },
    { label: `'${odd[2]}' (${odd[0]}x${odd[1]}) covering 400x400, never enlarged`,
      act: () => page.click(`#gallery button:has(img[alt=${JSON.stringify(odd[2])}])`),
      part: '?400:400;JPG,COVER,SMART:20;', name: odd[2] },
    { label: 'Garden.jpg covering 400x400 around the point clicked at 30 %, 60 %',
      act: async () => {
        await page.click('#gallery button:has(img[alt="Garden.jpg"])');
        await shown(page, ['?400:400;JPG,COVER,SMART:20;', '/Garden.jpg;']);
        const picker = await page.$('#focus-image');
        const r = await picker.boundingBox();
        await picker.click({ position: { x: r.width * 0.3, y: r.height * 0.6 } });
      },
      part: '?400:400;JPG,COVER,FOCUS30,60:20;', name: 'Garden.jpg' },
  ];
  let previous = fit;
  for (const step of steps) {
    await step.act();
    const figures = await shown(page, [step.part, `/${urlEncoded(step.name)};`]);
    if (figures.url === previous.url) fail(`${step.label}: the request did not change`);
    const source = expected.get(step.name).source;
    checkFigures(step.label, figures, fetched.get(figures.url), source, box, 'image/jpeg',
                 coveredSize(source.width, source.height, box));
    step.figures = figures;
    previous = figures;
  }
  // The point is shown where it was clicked, and said in words; the cover around it is not the
  // centred one.
  const mark = await page.evaluate(() => {
    const m = document.getElementById('focus-mark');
    return { hidden: m.hidden, left: m.style.left, top: m.style.top,
             text: document.getElementById('focus-value').textContent };
  });
  if (mark.hidden || mark.left !== '30%' || mark.top !== '60%' || !mark.text.includes('FOCUS30,60')) {
    fail(`the focal point is shown as ${JSON.stringify(mark)}`);
  }
  const centred = fetched.get(steps[0].figures.url);
  if (centred.headers.etag === fetched.get(previous.url).headers.etag) {
    fail('the cover around the point is the centred cover');
  }
}

// Opens the comparison of the playground's request (`name` at `box` and `quality`) and checks its
// cells: one per format, in order, each decoded at the fitted size from an answer of the format's
// type to the request of that format (`requestOf(url)`, the request text a URL stands for),
// showing that answer's bytes and its share of the first's; no cell moves or changes size while
// the answers arrive. Returns the cells' { word, url, bytes }.
async function driveComparison(page, fetched, requestOf, name, box, quality, source) {
  const label = `comparison of ${name} at ${box.width}x${box.height}`;
  const cellBoxes = () => page.$$eval('#compare .cell', (cells) => cells.map((cell) => {
    const r = cell.getBoundingClientRect();
    return [r.x, r.y, r.width, r.height].map(Math.round).join(',');
  }));
  await page.click('#compare-toggle');
  const before = await cellBoxes();
  await page.waitForFunction(
      () => document.getElementById('compare-view').dataset.state === 'ready');
  const after = await cellBoxes();
  if (before.join(' ') !== after.join(' ')) {
    fail(`${label}: the cells moved while the answers came: ${before} -> ${after}`);
  }
  const subject = await page.textContent('#compare-subject');
  if (subject !== `${name} at ${box.width}\u00d7${box.height}, quality ${quality}`) {
    fail(`${label}: says it compares '${subject}'`);
  }
  const cells = await page.$$eval('#compare .cell', (list) => list.map((cell) => {
    const img = cell.querySelector('img');
    const figure = (n) => cell.querySelector(`[data-figure="${n}"]`).textContent;
    return {
      word: cell.dataset.format, state: cell.dataset.state, url: cell.dataset.url,
      alt: img.alt, complete: img.complete, width: img.naturalWidth, height: img.naturalHeight,
      bytes: figure('bytes'), relative: figure('relative'), fetch: figure('fetch'),
      look: figure('look'), lookTitle: cell.querySelector('[data-figure="look"]').title,
      ssim: cell.dataset.ssim,
    };
  }));
  if (cells.map((c) => c.word).join(' ') !== COMPARED.map(([w]) => w).join(' ')) {
    fail(`${label}: the cells are ${cells.map((c) => c.word)}`);
  }
  const want = fittedSize(source.width, source.height, box);
  const problems = [];
  const result = [];
  let first = null;
  for (const [i, [word, type]] of COMPARED.entries()) {
    const cell = cells[i];
    const answer = fetched.get(cell.url);
    const bytes = /^([\d,]+) bytes$/.exec(cell.bytes);
    if (cell.state !== 'ready' || !answer || !bytes) {
      problems.push(`${word}: ${cell.state}, '${cell.bytes}', answer seen: ${Boolean(answer)}`);
      continue;
    }
    const count = Number(bytes[1].replace(/,/g, ''));
    if (i === 0) first = count;
    const text = requestOf(cell.url);
    if (!text.startsWith(`${box.width}:${box.height};${word}:${quality};`) ||
        !text.endsWith(`/${urlEncoded(name)};`)) {
      problems.push(`${word}: fetched ${cell.url}, the request ${text}`);
    }
    if (answer.status !== 200 || answer.headers['content-type'] !== type) {
      problems.push(`${word}: answered ${answer.status} ${answer.headers['content-type']}`);
    }
    if (String(count) !== answer.headers['content-length']) {
      problems.push(`${word}: shows ${count} bytes, the answer has ` +
                    `${answer.headers['content-length']}`);
    }
    if (!cell.complete || cell.width !== want.width || cell.height !== want.height) {
      problems.push(`${word}: decoded ${cell.width}x${cell.height}, ` +
                    `want ${want.width}x${want.height}`);
    }
    if (first && cell.relative !== `${Math.round((100 * count) / first)}%`) {
      problems.push(`${word}: shows '${cell.relative}' of ${COMPARED[0][0]} for ${count} bytes ` +
                    `against ${first}`);
    }
    if (!/^[\d.]+ ms$/.test(cell.fetch)) problems.push(`${word}: fetch time '${cell.fetch}'`);
    // The look: the lossless answer is the reference; every other answer's SSIM to it is a
    // number in (0, 1), below 1 since each loses something of a photo, and well above what two
    // different pictures would give.
    const ssim = Number(cell.ssim);
    if (word === LOSSLESS) {
      if (cell.look !== '1.000, reference' || cell.ssim !== '1' ||
          !cell.lookTitle.includes(`lossless ${LOSSLESS}`)) {
        problems.push(`${word}: look '${cell.look}' (${cell.ssim}, '${cell.lookTitle}')`);
      }
    } else if (!(ssim > 0.5 && ssim < 1) || cell.look !== `SSIM ${ssim.toFixed(3)}` ||
               cell.lookTitle !== `SSIM ${ssim.toFixed(3)} to the lossless ${LOSSLESS} thumbnail`) {
      problems.push(`${word}: look '${cell.look}' (${cell.ssim}, '${cell.lookTitle}')`);
    }
    if (!cell.alt.includes(word) || !cell.alt.includes(name)) {
      problems.push(`${word}: alt '${cell.alt}'`);
    }
    result.push({ word, url: cell.url, bytes: count });
  }
  const hint = await page.textContent('#compare-look-hint');
  if (!hint.includes(`SSIM`) || !hint.includes(`lossless ${LOSSLESS}`)) {
    problems.push(`the look is explained as '${hint}'`);
  }
  if (problems.length) fail(`${label}:\n  ${problems.join('\n  ')}`);
  console.log(`ok ${label}: ` +
              cells.map((c) => `${c.word} ${c.bytes} (${c.relative}, ${c.look})`).join(', '));
  return result;
}

// Loads the page as a host that signs requests would hand it: two allowed boxes, no visitors'
// requests, and every offered request prepared as a URL of its own (/signed/N, which this test
// answers with the thumbnail of its request text, as such a host would). The page must offer
// exactly those boxes, no free box and no quality, and fetch only prepared URLs.
async function driveSignedPage(context, base, expected, screenshot) {
  const page = await context.newPage();
  const prepared = [];  // N -> request text
  await page.route(`${base}/`, async (route) => {
    const response = await route.fetch();
    const html = await response.text();
    const open = '<script type="application/json" id="page-description">';
    const start = html.indexOf(open) + open.length;
    const end = html.indexOf('</script>', start);
    const description = JSON.parse(html.slice(start, end));
    description.boxes = [[200, 150], [400, 300]];
    description.free_box = false;
    description.visitor_requests = false;
    description.focus = false;  // as host/thumbnail_page.cc says where it signs
    description.requests = {};
    for (const image of description.images) {
      for (const [w, h] of description.boxes) {
        for (const { word } of description.formats) {
          for (const { words } of description.fills) {
            const format = words ? `${word},${words}` : word;
            const text = `${w}:${h};${format}:${description.quality};${image.path};`;
            description.requests[text] = `/signed/${prepared.length}`;
            prepared.push(text);
          }
        }
      }
    }
    const json = JSON.stringify(description).replace(/</g, '\\u003c');
    await route.fulfill({ response, body: html.slice(0, start) + json + html.slice(end) });
  });
  await page.route(`${base}/signed/*`, async (route) => {
    const text = prepared[Number(new URL(route.request().url()).pathname.split('/')[2])];
    await route.fulfill({ response: await route.fetch({ url: `${base}/parvix?${text}` }) });
  });
  const fetches = [];
  const fetched = new Map();
  page.on('response', (response) => {
    if (response.request().resourceType() !== 'fetch') return;
    fetches.push(response.url());
    fetched.set(response.url(), { status: response.status(), headers: response.headers() });
  });
  await page.goto(`${base}/`, { waitUntil: 'load' });

  const offered = await page.$$eval('input[name="box"]', (list) => list.map((i) => i.value));
  if (offered.join(' ') !== '200x150 400x300') fail(`signed: the page offers the boxes ${offered}`);
  if (await page.isVisible('#free-box')) fail('signed: the page offers a free box');
  if (!(await page.isDisabled('#quality'))) fail('signed: the page offers a quality');
  if (await page.isVisible('#focus-set')) fail('signed: the page offers a focal point');

  const first = [...expected.keys()].sort()[0];
  const source = expected.get(first).source;
  const big = await shown(page, ['/signed/']);
  checkFigures('signed, 400x300', big, fetched.get(big.url), source, { width: 400, height: 300 },
               'image/jpeg');
  await page.check('input[name="box"][value="200x150"]');
  await page.waitForFunction((url) => document.getElementById('result').dataset.url !== url,
                             big.url);
  const small = await shown(page, ['/signed/']);
  checkFigures('signed, 200x150', small, fetched.get(small.url), source,
               { width: 200, height: 150 }, 'image/jpeg');
  const requestOf = (url) => prepared[Number(new URL(url).pathname.split('/')[2])] || '';
  const cells = await driveComparison(page, fetched, requestOf, first,
                                      { width: 200, height: 150 }, 75, source);
  const unsigned = cells.filter((c) => !new URL(c.url).pathname.startsWith('/signed/'));
  if (unsigned.length) fail(`signed: the comparison fetched ${unsigned.map((c) => c.url)}`);
  // Cover is prepared too: the box is the box, signed as any other. (The comparison closed: it
  // would fetch the same prepared URL again.)
  await page.click('#compare-toggle');
  await page.check('input[name="fill"][value="COVER"]');
  await page.waitForFunction((url) => document.getElementById('result').dataset.url !== url,
                             small.url);
  const covered = await shown(page, ['/signed/']);
  if (!requestOf(covered.url).startsWith('200:150;JPG,COVER:75;')) {
    fail(`signed: Cover fetched ${covered.url}, the request ${requestOf(covered.url)}`);
  }
  checkFigures('signed, covering 200x150', covered, fetched.get(covered.url), source,
               { width: 200, height: 150 }, 'image/jpeg', { width: 200, height: 150 });
  const unprepared = fetches.filter((url) => !new URL(url).pathname.startsWith('/signed/'));
  if (unprepared.length) fail(`signed: the page fetched URLs it was not given: ${unprepared}`);
  await page.screenshot({ path: screenshot, fullPage: true });
  await page.close();
}

// --- the test ----------------------------------------------------------------------------------

// Each of the tiny and odd images, asked for in every format in a box it fits in whole (so the
// thumbnail keeps the image's own size), comes back in its format and decodes in Chromium at that
// size: encoders that cannot make a size must not answer with a file the browser cannot show.
async function checkOddSizes(page, base, imagesDir) {
  const problems = [];
  for (const [width, height, name] of ODD_SIZES) {
    for (const [word, type] of COMPARED) {
      const url =
          `${base}/parvix?1600:1200;${word}:75;${encodeURIComponent(path.join(imagesDir, name))};`;
      const got = await page.evaluate(async (src) => {
        const answer = await fetch(src);
        const result = { status: answer.status, type: answer.headers.get('content-type') };
        const objectUrl = URL.createObjectURL(await answer.blob());
        try {
          const img = new Image();
          img.src = objectUrl;
          await img.decode();
          return { ...result, width: img.naturalWidth, height: img.naturalHeight };
        } catch (error) {
          return { ...result, error: String(error) };
        } finally {
          URL.revokeObjectURL(objectUrl);
        }
      }, url);
      const label = `${width}x${height} as ${word}`;
      if (got.status !== 200 || got.type !== type) {
        problems.push(`${label}: answered ${got.status} ${got.type} (want 200 ${type})`);
      } else if (got.error) {
        problems.push(`${label}: did not decode (${got.error})`);
      } else if (got.width !== width || got.height !== height) {
        problems.push(`${label}: decoded at ${got.width}x${got.height}`);
      } else {
        console.log(`ok ${label} decodes at its size`);
      }
    }
  }
  if (problems.length) fail(`${problems.length} odd size(s) wrong:\n  ${problems.join('\n  ')}`);
}

async function run(args, cleanups) {
  const { chromium } = createRequire(path.join(path.resolve(args.modules), 'noop.js'))(
      'playwright-core');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'parvix-browser-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  const imagesDir = path.join(work, 'images');
  fs.mkdirSync(imagesDir);
  const expected = new Map();  // file name -> fitted size
  for (const photo of PHOTOS) {
    const name = path.basename(photo);
    fs.copyFileSync(photo, path.join(imagesDir, name));
    const size = imageSize(path.join(imagesDir, name));
    expected.set(name, { source: size, fitted: fittedSize(size.width, size.height, BOX) });
  }
  for (const [width, height, name] of GENERATED) {
    fs.writeFileSync(path.join(imagesDir, name), makePng(width, height));
    const size = imageSize(path.join(imagesDir, name));
    if (size.width !== width || size.height !== height) fail(`${name}: written wrongly`);
    expected.set(name, { source: size, fitted: fittedSize(width, height, BOX) });
  }

  const host = startHost(args.host, imagesDir);
  cleanups.push(() => {
    if (host.child.exitCode === null && host.child.signalCode === null) host.child.kill('SIGKILL');
  });
  const base = await host.ready;

  const profile = path.join(work, 'profile');
  fs.mkdirSync(profile);
  const launching = chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    timeout: PAGE_MS,
  });
  // Registered before the launch ends, so that a stop during it still closes the browser.
  cleanups.push(async () => {
    const started = await launching.catch(() => null);
    if (started) await started.close().catch(() => {});
  });
  const context = await launching;
  const page = context.pages()[0] || (await context.newPage());
  page.setDefaultTimeout(PAGE_MS);

  const thumbnails = new Map();  // request URL -> { status, type }, of the gallery's images
  const fetched = new Map();  // request URL -> { status, headers }, of the page's fetches
  const loaded = new Map();  // the same, of the images the page's img elements load themselves
  page.on('response', (response) => {
    if (new URL(response.url()).pathname !== '/parvix') return;
    const answer = { status: response.status(), headers: response.headers() };
    if (response.request().resourceType() === 'fetch') {
      fetched.set(response.url(), answer);
    } else {
      thumbnails.set(response.url(),
                     { status: answer.status, type: answer.headers['content-type'] });
      loaded.set(response.url(), answer);
    }
  });
  const response = await page.goto(`${base}/`, { waitUntil: 'load' });
  if (!response || response.status() !== 200) {
    fail(`GET / answered ${response ? response.status() : 'nothing'}`);
  }
  // `load` waits for the images; wait for each one's decode as well.
  await page.waitForFunction(
      () => Array.from(document.images).every((img) => img.complete), null, { timeout: PAGE_MS });
  const images = await page.$$eval('#gallery img', (list) => list.map((img) => ({
    name: img.alt,
    src: img.currentSrc,
    complete: img.complete,
    width: img.naturalWidth,
    height: img.naturalHeight,
  })));

  const problems = [];
  const seen = new Set();
  for (const img of images) {
    const want = expected.get(img.name);
    if (!want) {
      problems.push(`${img.name}: on the page but not in the images folder`);
      continue;
    }
    seen.add(img.name);
    const reply = thumbnails.get(img.src);
    const src = `${want.source.width}x${want.source.height}`;
    if (!reply) {
      problems.push(`${img.name}: no response seen for ${img.src}`);
    } else if (reply.status !== 200 || reply.type !== 'image/jpeg') {
      problems.push(`${img.name}: answered ${reply.status} ${reply.type} (want 200 image/jpeg)`);
    }
    if (!img.complete || img.width === 0) {
      problems.push(`${img.name} (${src}): thumbnail did not decode`);
    } else if (img.width !== want.fitted.width || img.height !== want.fitted.height) {
      problems.push(`${img.name} (${src}): thumbnail is ${img.width}x${img.height}, want ` +
                    `${want.fitted.width}x${want.fitted.height} in ${BOX.width}x${BOX.height}`);
    } else {
      console.log(`ok ${img.name} ${src} -> ${img.width}x${img.height}`);
    }
  }
  for (const name of expected.keys()) {
    if (!seen.has(name)) problems.push(`${name}: in the images folder but not on the page`);
  }
  if (problems.length) fail(`${problems.length} thumbnail(s) wrong:\n  ${problems.join('\n  ')}`);
  console.log(`all ${images.length} thumbnails decoded at their fitted sizes`);

  await drivePlayground(page, expected, fetched, loaded);
  await driveFill(page, expected, fetched);
  const screenshot = path.join(path.resolve(args.artefacts), 'thumbnail_page.png');
  await page.screenshot({ path: screenshot, fullPage: true });
  const signedScreenshot = path.join(path.resolve(args.artefacts), 'thumbnail_page_signed.png');
  await driveSignedPage(context, base, expected, signedScreenshot);
  console.log(`screenshots: ${screenshot}, ${signedScreenshot}`);
  await checkOddSizes(page, base, imagesDir);
}

async function main() {
  const cleanups = [];
  // Closes the browser, stops the host and removes the folder, newest first.
  // Every caller waits for the one clean-up.
  let cleaning = null;
  const cleanUp = () => {
    cleaning ??= (async () => {
      while (cleanups.length) {
        try {
          await cleanups.pop()();
        } catch (e) {
          console.error(`cleanup: ${e.message}`);
        }
      }
    })();
    return cleaning;
  };
  // Ends after cleaning up, or after a few seconds of trying.
  const abandon = (why) => {
    console.error(`thumbnail_page_test: ${why}`);
    setTimeout(() => process.exit(1), 5000).unref();
    cleanUp().finally(() => process.exit(1));
  };
  // Last resort: the host never outlives this process, whatever ends it.
  process.on('exit', () => {
    for (const f of cleanups.splice(0).reverse()) {
      try {
        f();
      } catch (e) { /* exiting anyway */ }
    }
  });
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(signal, () => abandon(signal));
  const overall = setTimeout(() => abandon(`gave up after ${OVERALL_MS} ms`), OVERALL_MS);
  let code = 0;
  try {
    await run(parseArgs(process.argv.slice(2)), cleanups);
  } catch (e) {
    console.error(`FAIL: ${e.message}`);
    code = 1;
  }
  clearTimeout(overall);
  await cleanUp();
  process.exit(code);
}

main();
