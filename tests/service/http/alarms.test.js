// The service's alarms on the page: the "alarms" list of /status when the page
// opens and "alarm" events on the stream as they change. First against the
// real service on the simulated sensor's heating scene; then the cases the
// scene cannot set up at will (any alarm kind and order, a malformed event)
// against a small stand-in that serves the page's files from service/http/static and
// speaks the service's /status and /stream.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

test('alarms of the real service: raised and cleared as the scene heats and cools', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvendra-page-'));
  const config = path.join(dir, 'alarms.toml');
  fs.writeFileSync(
    config,
    [
      '[[alarm]]',
      'name = "spot"',
      'threshold_c = 60',
      '[[alarm]]',
      'name = "corner"',
      'kind = "region"',
      'threshold_c = 50',
      'region = { row = 0, column = 0, rows = 4, columns = 4 }',
      '',
    ].join('\n'),
  );
  // The spot at sensor rows 8-11, columns 12-15 jumps from 25 to 80 °C 8 s
  // after power-up (the server's start), when the page is open, and back 3 s later.
  const browser = await h.launchBrowser();
  const server = await h.startServer('heat:25:80:8:0:11', '', ['--config', config]);
  try {
    const page = await h.openPage(browser, server.url);
    await page.waitForFunction(() => document.querySelectorAll('#alarms li').length === 2);
    let items = await alarmItems(page);
    assert.deepStrictEqual(items.map((i) => [i.name, i.active]).sort(), [['corner', false], ['spot', false]]);
    // The region alarm's rectangle (sensor rows 0-3, columns 0-3: portrait
    // columns 20-23, rows 0-3) is on the picture, its edge drawn, its inside clear.
    await h.waitDrawn(page);
    const size = await h.canvasSize(page, 'overlay');
    const overlayAt = (gx, gy) => h.sampleCanvas(page, ...h.canvasPoint(size, gx, gy), 'overlay');
    const edge = await Promise.all([19.97, 20, 20.03].map((gx) => overlayAt(gx, 2)));
    assert.ok(edge.some((p) => p[3] > 150 && p[0] > 150), `the left edge of the region alarm: ${JSON.stringify(edge)}`);
    assert.strictEqual((await overlayAt(22, 2))[3], 0, 'inside it');
    const view = await page.locator('#view').boundingBox();
    await page.waitForFunction(() => document.querySelector('#alarms li.active'), null, { timeout: 15000 });
    assert.deepStrictEqual(await page.locator('#view').boundingBox(), view, 'the raised alarm does not move the picture');
    assert.match(await page.locator('#alarm-banner').textContent(), /^⚠ spot: hottest/);
    items = await alarmItems(page);
    assert.deepStrictEqual(items.map((i) => [i.name, i.active]), [['spot', true], ['corner', false]]);
    assert.match(items[0].text, /^spot: hottest (7\d|8\d)\.\d °C, limit 60\.0 °C, since /);
    assert.match(items[1].text, /^corner: region 2\d\.\d °C, limit 50\.0 °C$/);
    await page.waitForFunction(() => !document.querySelector('#alarms li.active'), null, { timeout: 15000 });
    await h.closePage(page);
  } finally {
    await Promise.all([browser.close(), server.stop()]);
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

function standIn(alarms) {
  const files = {
    '/': 'service/http/static/index.html',
    '/style.css': 'service/http/static/style.css',
    '/app.js': 'service/http/static/app.js',
    '/false_colour.js': 'service/http/static/false_colour.js',
    '/palettes.js': 'service/http/static/palettes.js',
    '/frame_math.js': 'service/http/static/frame_math.js',
    '/stream_worker.js': 'service/http/static/stream_worker.js',
    '/palettes.json': 'imaging/palettes.json',
  };
  const streams = new Set();
  const frame = Buffer.alloc(768 * 4);
  for (let n = 0; n < 768; n++) {
    frame.writeFloatLE(25, n * 4);
  }
  let seq = 0;
  const timer = setInterval(() => {
    seq++;
    const data = JSON.stringify({ seq, subpage: seq % 2, ambient: 30, to: frame.toString('base64') });
    for (const response of streams) {
      response.write(`id: ${seq}\ndata: ${data}\n\n`);
    }
  }, 50);
  const server = http.createServer((request, response) => {
    if (request.url === '/stream') {
      response.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      streams.add(response);
      request.on('close', () => streams.delete(response));
    } else if (request.url === '/status') {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ seq, sensorReady: true, alarms }));
    } else if (files[request.url.split('?')[0]]) {
      const file = files[request.url.split('?')[0]];
      const type = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.json': 'application/json' };
      response.writeHead(200, { 'Content-Type': type[path.extname(file)] });
      response.end(fs.readFileSync(path.join(h.top, file)));
    } else {
      response.writeHead(404);
      response.end();
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        url: `http://127.0.0.1:${server.address().port}/`,
        send: (alarm) => {
          // /status says what the stream said.
          const known = alarms.findIndex((a) => a.name === alarm.name);
          alarms.splice(known < 0 ? alarms.length : known, known < 0 ? 0 : 1, alarm);
          for (const response of streams) {
            response.write(`event: alarm\ndata: ${JSON.stringify(alarm)}\n\n`);
          }
        },
        stop: () => {
          clearInterval(timer);
          for (const response of streams) {
            response.end();
          }
          return new Promise((done) => server.close(done));
        },
      }),
    );
  });
}

const alarmItems = (page) =>
  page.$$eval('#alarms li', (items) => items.map((li) => ({ name: li.dataset.name, active: li.className === 'active', text: li.textContent })));

test('alarms: listed from /status, changed by the stream\'s alarm events', async () => {
  const browser = await h.launchBrowser();
  const service = await standIn([
    { name: 'fuse box', kind: 'max', active: false, value_c: 41.25, threshold_c: 60, since_unix_ms: null },
  ]);
  try {
    const page = await h.openPage(browser, service.url);
    await page.waitForFunction(() => document.querySelectorAll('#alarms li').length === 1);
    assert.strictEqual(await page.locator('#alarms').isVisible(), true);
    let items = await alarmItems(page);
    assert.deepStrictEqual(items.map((i) => [i.name, i.active]), [['fuse box', false]]);
    assert.match(items[0].text, /fuse box: hottest 41\.3 °C, limit 60\.0 °C$/);

    const since = Date.UTC(2026, 0, 2, 3, 4, 5);
    service.send({ name: 'fuse box', kind: 'max', active: true, value_c: 62.5, threshold_c: 60, since_unix_ms: since });
    service.send({ name: 'radiator', kind: 'rise', active: false, value_c: 1.5, threshold_c: 4, since_unix_ms: null });
    await page.waitForFunction(() => document.querySelectorAll('#alarms li').length === 2);
    items = await alarmItems(page);
    assert.deepStrictEqual(items.map((i) => [i.name, i.active]), [['fuse box', true], ['radiator', false]], 'active first');
    assert.match(items[0].text, /^fuse box: hottest 62\.5 °C, limit 60\.0 °C, since \d\d:\d\d:\d\d/);
    assert.match(items[1].text, /^radiator: rise 1\.5 K\/min, limit 4\.0 K\/min$/, 'a rise is in kelvin per minute');

    service.send({ name: 'fuse box', kind: 'max', active: false, value_c: 55, threshold_c: 60, since_unix_ms: null });
    await page.waitForFunction(() => !document.querySelector('#alarms li.active'));
    await h.closePage(page);
  } finally {
    await service.stop();
    await browser.close();
  }
});

test('alarms: none shown where the service has none', async () => {
  const browser = await h.launchBrowser();
  const service = await standIn([]);
  try {
    const page = await h.openPage(browser, service.url);
    await h.waitDrawn(page);
    assert.strictEqual(await page.locator('#alarms').isVisible(), false);
    await h.closePage(page);
  } finally {
    await service.stop();
    await browser.close();
  }
});

// Records, in the page, the notifications made and the permission asks (the
// browser's own Notification underneath), and the loudest sample that reached
// the speakers (an analyser beside every connection to the destination).
function listenIn() {
  window.heard = { notes: [], asks: 0, peak: 0 };
  const Real = window.Notification;
  class Recorded extends Real {
    constructor(title, options) {
      super(title, options);
      window.heard.notes.push({ title, body: options && options.body });
    }
  }
  Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
  Recorded.requestPermission = (...args) => {
    window.heard.asks++;
    return Real.requestPermission(...args);
  };
  window.Notification = Recorded;
  const connect = AudioNode.prototype.connect;
  AudioNode.prototype.connect = function (target, ...rest) {
    const result = connect.call(this, target, ...rest);
    if (target instanceof AudioDestinationNode) {
      const analyser = this.context.createAnalyser();
      connect.call(this, analyser);
      const samples = new Float32Array(analyser.fftSize);
      const timer = setInterval(() => {
        analyser.getFloatTimeDomainData(samples);
        for (const v of samples) window.heard.peak = Math.max(window.heard.peak, Math.abs(v));
      }, 5);
      setTimeout(() => clearInterval(timer), 3000);
    }
    return result;
  };
}

test('alarms: a raise beeps and notifies once, only when switched on; permission asked on the click only', async () => {
  const browser = await h.launchBrowser();
  const service = await standIn([
    { name: 'fuse box', kind: 'max', active: false, value_c: 41.25, threshold_c: 60, since_unix_ms: null },
  ]);
  const raise = (since) => ({ name: 'fuse box', kind: 'max', active: true, value_c: 62.5, threshold_c: 60, since_unix_ms: since });
  const clear = { name: 'fuse box', kind: 'max', active: false, value_c: 50, threshold_c: 60, since_unix_ms: null };
  const heard = (page) => page.evaluate(() => ({ ...window.heard, raises: window.calvendraStats.raises }));
  const raises = (page, n) => page.waitForFunction((count) => window.calvendraStats.raises === count, n);
  try {
    const page = await h.newPage(browser);
    await page.addInitScript(listenIn);
    await page.goto(service.url);
    await page.waitForFunction(() => document.querySelectorAll('#alarms li').length === 1);
    assert.strictEqual(await page.locator('#alarm-sound').isVisible(), true);
    assert.deepStrictEqual(
      await page.evaluate(() => [document.getElementById('beep').checked, document.getElementById('notify').checked]),
      [false, false],
      'both off by default',
    );
    // Off: the banner only.
    service.send(raise(1000));
    await raises(page, 1);
    await page.waitForTimeout(400);
    assert.strictEqual(await page.locator('#alarm-banner').isVisible(), true);
    let got = await heard(page);
    assert.deepStrictEqual([got.notes.length, got.asks, got.peak], [0, 0, 0], 'no sound, note or ask while off');
    service.send(clear);
    await page.waitForFunction(() => !document.querySelector('#alarms li.active'));

    // Notify without permission: the click asks (and the box stays off if refused).
    await page.click('#notify');
    await page.waitForFunction(() => window.heard.asks === 1);
    await page.waitForFunction(() => !document.getElementById('notify').checked || Notification.permission === 'granted');
    await page.context().grantPermissions(['notifications'], { origin: service.url });
    if (!(await page.isChecked('#notify'))) {
      await page.click('#notify');
    }
    await page.waitForFunction(() => document.getElementById('notify').checked);
    await page.click('#beep');
    assert.match(page.url(), /beep=1/);
    assert.match(page.url(), /notify=1/);

    service.send(raise(2000));
    await raises(page, 2);
    await page.waitForFunction(() => window.heard.peak > 0.1, null, { timeout: 3000 }).catch(() => {
      throw new Error('no beep reached the speakers within 3 s of the raise');
    });
    got = await heard(page);
    assert.deepStrictEqual(got.notes.map((n) => n.title), ['Calvendra: fuse box']);
    assert.match(got.notes[0].body, /^fuse box: hottest 62\.5 °C, limit 60\.0 °C, since /);

    // The same raise again (as the event is repeated or /status is read): nothing more.
    await page.waitForTimeout(1000); // the beep is over
    await page.evaluate(() => (window.heard.peak = 0));
    service.send(raise(2000));
    await page.evaluate(() => fetch('/status')); // the stand-in answers what the page polls
    await page.waitForTimeout(1200);
    got = await heard(page);
    assert.deepStrictEqual([got.notes.length, got.raises, got.peak], [1, 2, 0], 'once per raise, not per event');

    // Cleared and raised again: a new raise, heard and notified once more.
    service.send(clear);
    await page.waitForFunction(() => !document.querySelector('#alarms li.active'));
    service.send(raise(3000));
    await raises(page, 3);
    await page.waitForFunction(() => window.heard.peak > 0.1, null, { timeout: 3000 });
    assert.strictEqual((await heard(page)).notes.length, 2);
    await h.closePage(page);
  } finally {
    await service.stop();
    await browser.close();
  }
});
