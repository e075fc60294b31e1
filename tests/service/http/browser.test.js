// The page's first features in a real browser (Debian's Chromium) against
// calvendra-web on the simulated sensor with known scenes: colours, captions,
// orientation, rotation, aspect, the stream and the absent sensor.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness');

// The canvas point at the centre of portrait image pixel (column, row).
async function centre(page, column, row, turns = 0) {
  return h.pixelCentre(await h.canvasSize(page), column, row, turns);
}

async function hoverReading(page, x, y) {
  await page.mouse.move(...(await h.pagePoint(page, x, y)));
  return h.parseReading(await page.locator('#hover').textContent());
}

let browser;
test.before(async () => {
  browser = await h.launchBrowser();
});
test.after(async () => {
  if (browser) {
    await browser.close();
  }
});

test('uniform scene: colours, captions and read-out', async () => {
  const server = await h.startServer('uniform:20');
  try {
    const page = await h.openPage(browser, server.url);
    assert.match(await page.title(), /Calvendra/);
    // 20 °C is the green stop; the simulation is accurate to a few tenths.
    for (const [column, row] of [[0, 0], [23, 0], [12, 16], [0, 31], [23, 31]]) {
      const [x, y] = await centre(page, column, row);
      h.assertColourNear(await h.sampleCanvas(page, x, y), [0, 255, 0], 20, `pixel ${column},${row}`);
    }
    const min = await page.locator('#min-caption').textContent();
    const max = await page.locator('#max-caption').textContent();
    assert.match(min, /^Min:(19|20)°C$/);
    assert.match(max, /^Max:(19|20)°C$/);
    const reading = await hoverReading(page, ...(await centre(page, 12, 16)));
    assert.ok(Math.abs(reading.celsius - 20) < 0.5, `hover ${reading.celsius}`);
    await h.closePage(page);
  } finally {
    const end = await server.stop();
    assert.deepStrictEqual(end, { code: 0, signal: null }, 'SIGTERM ends the server cleanly');
  }
});

test('the stream is read in a worker, or on the page where there are no workers', async () => {
  const server = await h.startServer('uniform:20');
  try {
    for (const [workers, expected] of [[true, 'worker'], [false, 'page']]) {
      const page = await h.newPage(browser);
      if (!workers) {
        await page.addInitScript(() => delete window.Worker);
      }
      await page.goto(server.url);
      await page.waitForFunction(() => window.calvendraStats.received >= 10 && window.calvendraStats.drawn >= 3);
      await h.waitDrawn(page);
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.streamIn), expected);
      const [x, y] = await centre(page, 12, 16);
      h.assertColourNear(await h.sampleCanvas(page, x, y), [0, 255, 0], 20, `20 °C green, stream in the ${expected}`);
      await h.closePage(page);
    }
  } finally {
    await server.stop();
  }
});

test('gradient scene: portrait orientation, hover, rotation, aspect and the stream', async (t) => {
  const server = await h.startServer('gradient:45:10');
  try {
    const page = await h.openPage(browser, server.url);

    await t.test('hot corner (sensor pixel 0) at the top right, cold at the bottom left', async () => {
      // 45 °C: a third of the way from magenta to white; 10 °C: two thirds black to blue.
      h.assertColourNear(await h.sampleCanvas(page, ...(await centre(page, 23, 0))), [255, 85, 255], 20, 'top right');
      h.assertColourNear(await h.sampleCanvas(page, ...(await centre(page, 0, 31))), [0, 0, 170], 20, 'bottom left');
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
        const reading = await hoverReading(page, ...(await centre(page, column, row)));
        assert.deepStrictEqual([reading.row, reading.column], [sensorRow, sensorColumn]);
        const expected = h.gradient(sensorRow, sensorColumn, 45, 10);
        assert.ok(
          Math.abs(reading.celsius - expected) < 0.6,
          `pixel ${sensorRow},${sensorColumn}: ${reading.celsius} vs ${expected}`,
        );
      }
    });

    await t.test('a quarter turn puts the hot corner at the bottom right', async () => {
      await page.locator('#rotate').click();
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.rotation), 90);
      await h.waitDrawn(page);
      // Turned, the image is 32 x 24, letterboxed above and below.
      const hot = await centre(page, 23, 0, 1);
      const size = await h.canvasSize(page);
      assert.ok(hot[0] > size.width * 0.9 && hot[1] > size.height * 0.6, `hot corner at ${hot}`);
      h.assertColourNear(await h.sampleCanvas(page, ...hot), [255, 85, 255], 20, 'bottom right');
      h.assertColourNear(await h.sampleCanvas(page, ...(await centre(page, 0, 31, 1))), [0, 0, 170], 20, 'top left');
      assert.deepStrictEqual(await h.sampleCanvas(page, size.width / 2, 5), [0, 0, 0, 255], 'letterbox above');
      const reading = await hoverReading(page, ...hot);
      assert.deepStrictEqual([reading.row, reading.column], [0, 0]);
    });

    await t.test('the aspect toggle fills the view; four turns come back', async () => {
      await page.keyboard.press(' ');
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.keepAspect), false);
      await h.waitDrawn(page);
      const size = await h.canvasSize(page);
      assert.notDeepStrictEqual(await h.sampleCanvas(page, size.width / 2, 5), [0, 0, 0, 255], 'filled');
      await page.keyboard.press(' ');
      for (let i = 0; i < 3; i++) {
        await page.keyboard.press('r');
      }
      assert.strictEqual(await page.evaluate(() => window.calvendraStats.rotation), 0);
      await h.waitDrawn(page);
      h.assertColourNear(await h.sampleCanvas(page, ...(await centre(page, 23, 0))), [255, 85, 255], 20, 'back');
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
    await h.closePage(page);
  } finally {
    await server.stop();
  }
});

test('no sensor: the page says so and shows the empty image', async () => {
  const server = await h.startServer('uniform:20', 'absent');
  try {
    const page = await h.newPage(browser);
    await page.goto(server.url);
    await page.waitForFunction(
      () => document.getElementById('state').textContent === 'waiting for the sensor',
    );
    assert.strictEqual(await page.evaluate(() => window.calvendraStats.received), 0);
    assert.deepStrictEqual(await h.sampleCanvas(page, ...(await centre(page, 12, 16))), [0, 0, 0, 255]);
    assert.strictEqual(await page.locator('#min-caption').textContent(), 'Min:0°C');
    assert.strictEqual(await page.locator('#max-caption').textContent(), 'Max:0°C');
    const status = await (await fetch(server.url + 'status')).json();
    assert.strictEqual(status.sensorReady, false);
    assert.ok(status.sensorFailures > 0);
    await h.closePage(page);
  } finally {
    await server.stop();
  }
});
