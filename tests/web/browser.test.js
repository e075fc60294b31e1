// The page in a real browser (Debian's Chromium) against calvendra-web on the
// simulated sensor with known scenes. Loopback only; every wait is bounded.
//   CALVENDRA_WEB_BIN      the server (default build/web/calvendra-web)
//   CALVENDRA_SIM_PRELOAD  the simulated sensor (default build/emulator/libcalvendra_sim_preload.so)
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');

const top = path.join(__dirname, '../..');
const serverBin = process.env.CALVENDRA_WEB_BIN || path.join(top, 'build/web/calvendra-web');
const preload =
  process.env.CALVENDRA_SIM_PRELOAD || path.join(top, 'build/emulator/libcalvendra_sim_preload.so');

const SCALE = 20; // canvas pixels per image pixel in the first view (480 x 640)

function chromiumPath() {
  return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
}

// Starts the server on a free loopback port with the given scene; resolves to
// { url, stop }.
function startServer(scene, faults = '') {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, LD_PRELOAD: preload, CALVENDRA_SIM_SCENE: scene };
    if (faults) {
      env.CALVENDRA_SIM_FAULTS = faults;
    }
    const child = spawn(serverBin, ['--port', '0'], {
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

async function openPage(browser, url) {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  page.setDefaultTimeout(10000);
  await page.goto(url);
  // Both sub-pages have arrived once two frames are in.
  await page.waitForFunction(() => window.calvendraStats.received >= 3);
  return page;
}

function sampleCanvas(page, x, y) {
  return page.evaluate(
    ([px, py]) => {
      const data = document
        .getElementById('thermal')
        .getContext('2d')
        .getImageData(px, py, 1, 1).data;
      return [data[0], data[1], data[2]];
    },
    [x, y],
  );
}

// The centre of image pixel (column, row) in the unturned, aspect-kept view.
function imageCentre(column, row) {
  return [column * SCALE + SCALE / 2, row * SCALE + SCALE / 2];
}

async function hoverReading(page, x, y) {
  const box = await page.locator('#thermal').boundingBox();
  await page.mouse.move(box.x + (x * box.width) / 480, box.y + (y * box.height) / 640);
  const text = await page.locator('#hover').textContent();
  const match = text.match(/^(-?\d+\.\d+) °C \(row (\d+), column (\d+)\)$/);
  assert.ok(match, `hover read-out "${text}"`);
  return { celsius: Number(match[1]), row: Number(match[2]), column: Number(match[3]) };
}

function assertColourNear(actual, expected, tolerance, what) {
  const off = actual.map((v, k) => Math.abs(v - expected[k]));
  assert.ok(
    off.every((d) => d <= tolerance),
    `${what}: got rgb(${actual}) expected about rgb(${expected})`,
  );
}

// The simulated gradient: hot at sensor pixel 0, cold at pixel 767.
function gradient(row, column, hot, cold) {
  return hot + (cold - hot) * ((row / 23 + column / 31) / 2);
}

let browser;
test.before(async () => {
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) {
    await browser.close();
  }
});

test('uniform scene: colours, captions and read-out', async () => {
  const server = await startServer('uniform:20');
  try {
    const page = await openPage(browser, server.url);
    assert.match(await page.title(), /Calvendra/);
    // 20 °C is the green stop; the simulation is accurate to a few tenths.
    for (const [column, row] of [[0, 0], [23, 0], [12, 16], [0, 31], [23, 31]]) {
      const [x, y] = imageCentre(column, row);
      assertColourNear(await sampleCanvas(page, x, y), [0, 255, 0], 20, `pixel ${column},${row}`);
    }
    const min = await page.locator('#min-caption').textContent();
    const max = await page.locator('#max-caption').textContent();
    assert.match(min, /^Min:(19|20)°C$/);
    assert.match(max, /^Max:(19|20)°C$/);
    const reading = await hoverReading(page, ...imageCentre(12, 16));
    assert.ok(Math.abs(reading.celsius - 20) < 0.5, `hover ${reading.celsius}`);
    await page.close();
  } finally {
    const end = await server.stop();
    assert.deepStrictEqual(end, { code: 0, signal: null }, 'SIGTERM ends the server cleanly');
  }
});

test('gradient scene: portrait orientation, hover, rotation, aspect and the stream', async (t) => {
  const server = await startServer('gradient:45:10');
  try {
    const page = await openPage(browser, server.url);

    await t.test('hot corner (sensor pixel 0) at the top right, cold at the bottom left', async () => {
      // 45 °C: a third of the way from magenta to white; 10 °C: two thirds black to blue.
      assertColourNear(await sampleCanvas(page, ...imageCentre(23, 0)), [255, 85, 255], 20, 'top right');
      assertColourNear(await sampleCanvas(page, ...imageCentre(0, 31)), [0, 0, 170], 20, 'bottom left');
      assert.match(await page.locator('#min-caption').textContent(), /^Min:(9|10)°C$/);
      assert.match(await page.locator('#max-caption').textContent(), /^Max:(44|45)°C$/);
    });

    await t.test('hover shows the temperature of the pixel under the pointer', async () => {
      const cases = [
        [23, 0, 0, 0],
        [0, 31, 23, 31],
        [12, 5, 11, 5],
        [20, 28, 3, 28],
      ];
      for (const [column, row, sensorRow, sensorColumn] of cases) {
        const reading = await hoverReading(page, ...imageCentre(column, row));
        assert.deepStrictEqual([reading.row, reading.column], [sensorRow, sensorColumn]);
        const expected = gradient(sensorRow, sensorColumn, 45, 10);
        assert.ok(
          Math.abs(reading.celsius - expected) < 0.6,
          `pixel ${sensorRow},${sensorColumn}: ${reading.celsius} vs ${expected}`,
        );
      }
    });

    await t.test('a quarter turn puts the hot corner at the bottom right', async () => {
      await page.locator('#rotate').click();
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.rotation), 90);
      // Turned, the image is 32 x 24 at scale 15: 480 x 360, centred (top at 140).
      assertColourNear(await sampleCanvas(page, 472, 492), [255, 85, 255], 20, 'bottom right');
      assertColourNear(await sampleCanvas(page, 7, 147), [0, 0, 170], 20, 'top left');
      assert.deepStrictEqual(await sampleCanvas(page, 240, 60), [0, 0, 0], 'letterbox above');
      const reading = await hoverReading(page, 472, 492);
      assert.deepStrictEqual([reading.row, reading.column], [0, 0]);
    });

    await t.test('the aspect toggle fills the view; four turns come back', async () => {
      await page.keyboard.press(' ');
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.keepAspect), false);
      assert.notDeepStrictEqual(await sampleCanvas(page, 240, 60), [0, 0, 0], 'filled');
      await page.keyboard.press(' ');
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('r');
      }
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.rotation), 0);
      assertColourNear(await sampleCanvas(page, ...imageCentre(23, 0)), [255, 85, 255], 20, 'back');
    });

    await t.test('the stream keeps coming and every frame reaches the page', async () => {
      const seqOf = async () => (await (await fetch(server.url + 'status')).json()).seq;
      const before = await page.evaluate(() => ({ ...window.calvendraStats }));
      const producedBefore = await seqOf();
      await new Promise((r) => setTimeout(r, 3000));
      const after = await page.evaluate(() => ({ ...window.calvendraStats }));
      const produced = (await seqOf()) - producedBefore;
      const received = after.received - before.received;
      assert.ok(produced > 100, `the sensor produced only ${produced} frames in 3 s`);
      assert.ok(received >= produced - 3, `page got ${received} of ${produced} frames`);
      assert.ok(after.skipped - before.skipped <= 1, `skipped ${after.skipped - before.skipped}`);
      assert.match(await page.locator('#fps').textContent(), /^\d+ frames\/s$/);
      assert.strictEqual(await page.locator('#state').textContent(), 'live');
    });
    await page.close();
  } finally {
    await server.stop();
  }
});

test('no sensor: the page says so and shows the empty image', async () => {
  const server = await startServer('uniform:20', 'absent');
  try {
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    page.setDefaultTimeout(10000);
    await page.goto(server.url);
    await page.waitForFunction(
      () => document.getElementById('state').textContent === 'waiting for the sensor',
    );
    assert.strictEqual(await page.evaluate(() => window.calvendraStats.received), 0);
    assert.deepStrictEqual(await sampleCanvas(page, ...imageCentre(12, 16)), [0, 0, 0]);
    assert.strictEqual(await page.locator('#min-caption').textContent(), 'Min:0°C');
    assert.strictEqual(await page.locator('#max-caption').textContent(), 'Max:0°C');
    const status = await (await fetch(server.url + 'status')).json();
    assert.strictEqual(status.sensorReady, false);
    assert.ok(status.sensorFailures > 0);
    await page.close();
  } finally {
    await server.stop();
  }
});
