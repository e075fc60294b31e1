// Shared by the browser tests: calvendra-web on the simulated sensor on a free
// loopback port, Debian's Chromium through playwright-core, and the picture's
// geometry worked out independently of the page. Every wait is bounded.
//   CALVENDRA_WEB_BIN      the server (default build/service/calvendra-web)
//   CALVENDRA_SIM_PRELOAD  the simulated sensor (default build/emulator/libcalvendra_sim_preload.so)
'use strict';
const assert = require('node:assert');
const fs = require('node:fs');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');

const top = path.join(__dirname, '../../..');
const serverBin = process.env.CALVENDRA_WEB_BIN || path.join(top, 'build/service/calvendra-web');
const preload =
  process.env.CALVENDRA_SIM_PRELOAD || path.join(top, 'build/emulator/libcalvendra_sim_preload.so');

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Starts the server on a free loopback port with the given scene (and more
// command-line arguments); resolves to { url, stop }. stop() sends SIGTERM and
// resolves to { code, signal }.
function startServer(scene, faults = '', args = []) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, LD_PRELOAD: preload, CALVENDRA_SIM_SCENE: scene };
    if (faults) {
      env.CALVENDRA_SIM_FAULTS = faults;
    }
    const child = spawn(serverBin, [...args, '--port', '0'], {
      env,
      // The transport's error lines are expected when the sensor is absent.
      stdio: ['ignore', 'pipe', faults ? 'ignore' : 'inherit'],
    });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('server did not start within 10 s'));
    }, 10000);
    let output = '';
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const match = output.match(/serving (http:\/\/127\.0\.0\.1:\d+\/)/);
      if (match) {
        clearTimeout(timer);
        resolve({
          url: match[1],
          stop: () =>
            new Promise((done) => {
              const killer = setTimeout(() => child.kill('SIGKILL'), 3000);
              child.once('exit', (code, signal) => {
                clearTimeout(killer);
                done({ code, signal });
              });
              child.kill('SIGTERM');
            }),
        });
      }
    });
    child.once('exit', (code) => reject(new Error(`server exited with ${code}: ${output}`)));
  });
}

async function launchBrowser() {
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ];
  if (process.getuid && process.getuid() === 0) {
    args.push('--no-sandbox'); // Chromium refuses to run its sandbox as root
  }
  return chromium.launch({ executablePath: chromiumPath(), args, timeout: 30000 });
}

const DESKTOP = { viewport: { width: 1000, height: 800 } };

// A page in a context of its own, collecting script errors.
// The page follows the system's light or dark wish, and Playwright says
// light unless told: the tests see the dark page unless they ask otherwise.
async function newPage(browser, options = DESKTOP) {
  const context = await browser.newContext({ colorScheme: 'dark', ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error));
  return page;
}

// A page in a context of its own (its own localStorage), after three frames
// (both sub-pages) have been drawn.
async function openPage(browser, url, options = DESKTOP) {
  const page = await newPage(browser, options);
  await page.goto(url);
  await page.waitForFunction(() => window.calvendraStats.received >= 3 && window.calvendraStats.drawn >= 3);
  await waitDrawn(page);
  return page;
}

// Waits two display refreshes: whatever the page had to draw is drawn.
async function waitDrawn(page) {
  await page.evaluate(
    () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))),
  );
}

async function closePage(page) {
  assert.deepStrictEqual(page.errors.map(String), [], 'no script errors on the page');
  await page.context().close();
}

// A canvas's backing size: the picture's (#thermal) unless told; the
// overlay's (marks) is larger, both cover the same box on the page.
async function canvasSize(page, id = 'thermal') {
  return page.evaluate((canvasId) => {
    const c = document.getElementById(canvasId);
    return { width: c.width, height: c.height };
  }, id);
}

// The canvas point of a grid point (portrait image pixels, pixel centres at
// .5) for the aspect-kept picture turned by `turns` quarter turns clockwise.
function canvasPoint(size, gx, gy, turns = 0) {
  const sideways = turns % 2 === 1;
  const turnedW = sideways ? 32 : 24;
  const turnedH = sideways ? 24 : 32;
  const scale = Math.min(size.width / turnedW, size.height / turnedH);
  let x = gx;
  let y = gy;
  let w = 24;
  let h = 32;
  for (let k = 0; k < turns; k++) {
    [x, y, w, h] = [h - y, x, h, w]; // a clockwise quarter turn of the image
  }
  return [(size.width - turnedW * scale) / 2 + x * scale, (size.height - turnedH * scale) / 2 + y * scale];
}

// The canvas point at the centre of portrait image pixel (column, row).
function pixelCentre(size, column, row, turns = 0) {
  return canvasPoint(size, column + 0.5, row + 0.5, turns);
}

// The PNG in `base64` as the browser decodes it: its size, and for each
// [inFile, onCanvas] pair of points the file's pixel and the live canvas's.
function pngBesideCanvas(page, base64, pointPairs) {
  return page.evaluate(
    async ([data, pairs]) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const copy = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
      copy.drawImage(bitmap, 0, 0);
      const live = document.getElementById('thermal').getContext('2d');
      const at = (ctx, [x, y]) => [...ctx.getImageData(Math.floor(x), Math.floor(y), 1, 1).data];
      return { width: bitmap.width, height: bitmap.height, pairs: pairs.map(([p, q]) => [at(copy, p), at(live, q)]) };
    },
    [base64, pointPairs],
  );
}

function sampleCanvas(page, x, y, id = 'thermal') {
  return page.evaluate(
    ([px, py, canvasId]) => {
      const data = document
        .getElementById(canvasId)
        .getContext('2d')
        .getImageData(Math.floor(px), Math.floor(py), 1, 1).data;
      return [data[0], data[1], data[2], data[3]];
    },
    [x, y, id],
  );
}

// Page (CSS) coordinates of a canvas point.
async function pagePoint(page, x, y) {
  const box = await page.locator('#thermal').boundingBox();
  const size = await canvasSize(page);
  return [box.x + (x * box.width) / size.width, box.y + (y * box.height) / size.height];
}

// "12.34 °C (row 3, column 4)" -> { celsius, row, column }
function parseReading(text) {
  const match = text.match(/^(-?\d+\.\d+) °C \(row (\d+), column (\d+)\)$/);
  assert.ok(match, `read-out "${text}"`);
  return { celsius: Number(match[1]), row: Number(match[2]), column: Number(match[3]) };
}

function assertColourNear(actual, expected, tolerance, what) {
  const off = expected.map((v, k) => Math.abs(actual[k] - v));
  assert.ok(
    off.every((d) => d <= tolerance),
    `${what}: got rgb(${actual.slice(0, 3)}) expected about rgb(${expected})`,
  );
}

// The simulated gradient: hot at sensor pixel 0, cold at pixel 767.
function gradient(row, column, hot, cold) {
  return hot + (cold - hot) * ((row / 23 + column / 31) / 2);
}

// Clicks a button and resolves to the downloaded file's bytes and name.
async function downloadOf(page, selector) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  const file = await download.path();
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(file) };
}

// The 24 x 32 temperatures of a CSV download (after its comment lines), by
// sensor row and column.
function parseCsv(text) {
  const lines = text.split('\n').filter((line) => !line.startsWith('#'));
  assert.strictEqual(lines.pop(), '', 'the CSV ends with a line end');
  assert.strictEqual(lines.length, 24, 'one line per sensor row');
  return lines.map((line, row) => {
    const values = line.split(',');
    assert.strictEqual(values.length, 32, `row ${row} has 32 values`);
    return values.map(Number);
  });
}

module.exports = {
  top,
  startServer,
  launchBrowser,
  newPage,
  openPage,
  closePage,
  waitDrawn,
  canvasSize,
  canvasPoint,
  pixelCentre,
  sampleCanvas,
  pngBesideCanvas,
  pagePoint,
  parseReading,
  assertColourNear,
  gradient,
  downloadOf,
  parseCsv,
  DESKTOP,
};
