#!/usr/bin/env node
// The windows sharp cuts for fit 'cover' with position 'attention' (or 'centre'), in the
// original image's pixels, so that a benchmark can score them beside another server's:
//   node sharp-windows.js --modules NODE_MODULES_DIR [--position attention] FILE WIDTH HEIGHT...
// prints one line per FILE: "FILE LEFT TOP WIDTH HEIGHT". sharp reduces the image to cover the
// box, then crops the box out of it; its info gives the crop's offset in the reduced image.
'use strict';

const path = require('node:path');
const { createRequire } = require('node:module');

async function main(argv) {
  let modules = null;
  let position = 'attention';
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--modules') modules = argv[++i];
    else if (argv[i] === '--position') position = argv[++i];
    else rest.push(argv[i]);
  }
  if (!modules || rest.length === 0 || rest.length % 3 !== 0) {
    throw new Error('usage: sharp-windows.js --modules DIR [--position P] FILE WIDTH HEIGHT...');
  }
  const sharp = createRequire(path.join(path.resolve(modules), 'noop.js'))('sharp');
  sharp.cache(false);
  for (let i = 0; i < rest.length; i += 3) {
    const [file, width, height] = [rest[i], Number(rest[i + 1]), Number(rest[i + 2])];
    const meta = await sharp(file).metadata();
    const { info } = await sharp(file)
        .resize(width, height, { fit: 'cover', position })
        .raw()
        .toBuffer({ resolveWithObject: true });
    // The scale at which the image covers the box, and the crop's offset at that scale (sharp
    // reports it negated, as libvips' image offsets are).
    const scale = Math.max(width / meta.width, height / meta.height);
    const left = Math.abs(info.cropOffsetLeft || 0) / scale;
    const top = Math.abs(info.cropOffsetTop || 0) / scale;
    const w = Math.min(meta.width, Math.round(width / scale));
    const h = Math.min(meta.height, Math.round(height / scale));
    console.log(`${file} ${Math.min(Math.round(left), meta.width - w)} ` +
                `${Math.min(Math.round(top), meta.height - h)} ${w} ${h}`);
  }
}

main(process.argv.slice(2)).catch((e) => {
  console.error(`sharp-windows: ${e.message}`);
  process.exit(1);
});
