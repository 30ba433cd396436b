#!/usr/bin/env node
// The sharp peer of the HTTP benchmark: answers the same parameter text as parvix,
//   GET /thumb?WIDTH:HEIGHT;JPG:QUALITY;/abs/path/image;   (or GIF instead of JPG)
// with sharp: resize(WIDTH, HEIGHT, {fit: 'inside'}) then jpeg({quality}) or gif(). The words
// WEBP, AVIF and PNG answer with webp(), avif() or png(): at sharp's own defaults where the text
// after the colon is empty, else with the options it lists, "quality=50,effort=2" (a bare number
// is the quality), of quality, effort, compressionLevel and adaptiveFiltering (0 or 1), so that a
// benchmark can search the
// setting that matches another server's answer. A last field
// "exact" (…;/abs/path/image;exact) makes exactly WIDTH x HEIGHT instead (fit 'fill'), so that
// the benchmark can score sharp at another server's thumbnail size. The format word may be followed
// by fill words, as parvix's are ("JPG,COVER,SMART:75"): COVER makes exactly WIDTH x HEIGHT with
// fit 'cover' (the centre kept), and SMART with it position 'attention'.
// Runs a cluster of --workers processes (default: the core count) sharing one port; sharp's
// thread count is left at its default. libvips' operation cache is off, as parvix and nginx
// cache nothing between requests.
//
// usage: node sharp-server.js --modules NODE_MODULES_DIR --root DIR [--port N] [--workers N]
// Prints "sharp-server: listening on http://127.0.0.1:PORT/ ; N workers" once every worker listens.
'use strict';

const cluster = require('node:cluster');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');

function parseArgs(argv) {
  const args = { port: '0', workers: String(os.availableParallelism()) };
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    args[argv[i].slice(2)] = argv[i + 1];
  }
  if (!args.modules || !args.root) {
    throw new Error('usage: sharp-server.js --modules DIR --root DIR [--port N] [--workers N]');
  }
  return args;
}

const args = parseArgs(process.argv.slice(2));
const workers = Number(args.workers);

if (cluster.isPrimary) {
  let listening = 0;
  let port = 0;
  for (let i = 0; i < workers; i++) cluster.fork();
  cluster.on('listening', (worker, address) => {
    port = address.port;
    if (++listening === workers) {
      console.error(`sharp-server: listening on http://127.0.0.1:${port}/ ; ${workers} workers`);
    }
  });
  cluster.on('exit', (worker, code, signal) => {
    console.error(`sharp-server: worker ${worker.process.pid} exited (${signal || code}); stopping`);
    process.exit(1);
  });
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, () => {
      cluster.removeAllListeners('exit');
      for (const worker of Object.values(cluster.workers)) worker.process.kill('SIGKILL');
      process.exit(0);
    });
  }
} else {
  const sharp = createRequire(path.join(path.resolve(args.modules), 'noop.js'))('sharp');
  sharp.cache(false);
  const root = path.resolve(args.root) + path.sep;

  // The options a new format word's text lists ("quality=50,effort=2", a bare number the quality,
  // empty sharp's defaults); null where it names another option or a value is not a number.
  const listedOptions = (text) => {
    const options = {};
    for (const item of text.split(',').filter((part) => part !== '')) {
      const [name, value] = item.includes('=') ? item.split('=') : ['quality', item];
      if (!['quality', 'effort', 'compressionLevel', 'adaptiveFiltering'].includes(name) ||
          !/^[0-9]+$/.test(value)) {
        return null;
      }
      options[name] = name === 'adaptiveFiltering' ? value !== '0' : Number(value);
    }
    return options;
  };
  // Each format word: sharp's writer, its options from the text after the colon, its type.
  const writers = {
    JPG: { method: 'jpeg', options: (text) => ({ quality: Number(text) || 75 }), type: 'image/jpeg' },
    GIF: { method: 'gif', options: () => ({}), type: 'image/gif' },
    WEBP: { method: 'webp', options: listedOptions, type: 'image/webp' },
    AVIF: { method: 'avif', options: listedOptions, type: 'image/avif' },
    PNG: { method: 'png', options: listedOptions, type: 'image/png' },
  };

  const send = (res, status, text) => {
    res.writeHead(status, { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  };

  const server = http.createServer(async (req, res) => {
    const url = req.url || '';
    const question = url.indexOf('?');
    if (req.method !== 'GET' || question < 0 || url.slice(0, question) !== '/thumb') {
      return send(res, 404, 'not found\n');
    }
    const fields = decodeURIComponent(url.slice(question + 1)).split(';');
    const [width, height] = (fields[0] || '').split(':').map(Number);
    const [formatText, quality] = (fields[1] || '').split(':');
    const [format, ...fillWords] = (formatText || '').toUpperCase().split(/[, ]+/);
    const file = path.resolve(fields[2] || '');
    if (!(width > 0 && height > 0) || !file.startsWith(root) ||
        !writers[(format || '').toUpperCase()]) {
      return send(res, 400, 'bad parameters\n');
    }
    const writer = writers[format.toUpperCase()];
    const options = writer.options(quality || '');
    if (options === null) return send(res, 400, 'bad options\n');
    try {
      const cover = fillWords.includes('COVER');
      const fit = cover ? 'cover' : fields[3] === 'exact' ? 'fill' : 'inside';
      const position = cover && fillWords.includes('SMART') ? 'attention' : 'centre';
      const pipeline = sharp(file).resize(width, height, { fit, position });
      const body = await pipeline[writer.method](options).toBuffer();
      res.writeHead(200, { 'Content-Type': writer.type, 'Content-Length': body.length });
      res.end(body);
    } catch (e) {
      send(res, 500, `${e.message}\n`);
    }
  });
  server.keepAliveTimeout = 30000;
  server.listen(Number(args.port), '127.0.0.1');
}
