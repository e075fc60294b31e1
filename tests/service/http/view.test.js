// What a person sees and does on the page, in Debian's Chromium against
// calvendra-web on the simulated sensor: an old picture said so (service
// gone, sensor stalled) and live again, the first screen at 1280x800,
// readable captions, the keys wherever the focus is, over- and under-range
// signs, the isotherm against the palette, °F, several spots, the line
// profile, the held maximum and the PNG as the view.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { falseColour } = require(path.join(h.top, 'service/http/static/false_colour.js'));

const WIDE = { viewport: { width: 1280, height: 800 } };
const QUIET = 'rgb(141, 150, 160)'; // the page's grey for what is not current

let browser;
let gradient;
test.before(async () => {
  [browser, gradient] = await Promise.all([h.launchBrowser(), h.startServer('gradient:45:10')]);
});
test.after(async () => {
  await Promise.all([browser && browser.close(), gradient && gradient.stop()]);
});

function staleState(page) {
  return page.evaluate(() => ({
    stale: window.calvendraStats.stale,
    cover: !document.getElementById('stale-cover').hidden,
    text: document.getElementById('stale-text').textContent,
    filter: getComputedStyle(document.getElementById('thermal')).filter,
    hottest: getComputedStyle(document.getElementById('hottest')).color,
    caption: getComputedStyle(document.getElementById('max-caption')).color,
    lastFrame: (() => {
      const at = new Date(window.calvendraStats.lastFrameAt);
      const pad = (v) => String(v).padStart(2, '0');
      return `${pad(at.getHours())}:${pad(at.getMinutes())}:${pad(at.getSeconds())}`;
    })(),
  }));
}

test('the service killed: the picture is dimmed and hatched, "no picture since" its last frame, the numbers grey', async () => {
  const server = await h.startServer('lively');
  const page = await h.openPage(browser, server.url, WIDE);
  let state = await staleState(page);
  assert.deepStrictEqual([state.stale, state.cover, state.filter], [false, false, 'none'], 'live at first');
  assert.notStrictEqual(state.hottest, QUIET);
  const end = await server.stop();
  assert.strictEqual(end.code, 0);
  await page.waitForFunction(() => window.calvendraStats.stale, null, { timeout: 5000 });
  state = await staleState(page);
  assert.ok(state.cover, 'the hatched cover is shown');
  assert.strictEqual(state.text, `no picture since ${state.lastFrame} · the service does not answer`);
  assert.match(state.filter, /grayscale\(1\)/);
  assert.strictEqual(state.hottest, QUIET, 'read-outs greyed');
  assert.strictEqual(state.caption, QUIET, 'captions greyed');
  const box = await page.locator('#stale-text').boundingBox();
  const view = await page.locator('#view').boundingBox();
  assert.ok(box.y > view.y && box.y + box.height < view.y + view.height, 'the notice is over the picture');
  await page.screenshot({ path: path.join(require('node:os').tmpdir(), 'calvendra-stale.png') });
  await h.closePage(page);
});

test('a sensor that stalls: the picture goes stale, and is live again with the first new frame', async () => {
  // No measurement completes from 5 s after power-up for 4 s.
  const server = await h.startServer('lively', 'stall=5+4');
  try {
    const page = await h.openPage(browser, server.url, WIDE);
    assert.strictEqual((await staleState(page)).stale, false, 'opened before the stall');
    await page.waitForFunction(() => window.calvendraStats.stale, null, { timeout: 9000 });
    const state = await staleState(page);
    assert.strictEqual(state.text, `no picture since ${state.lastFrame} · the sensor sends no frames`);
    assert.strictEqual(state.hottest, QUIET);
    const received = await page.evaluate(() => window.calvendraStats.received);
    await page.waitForFunction(() => !window.calvendraStats.stale, null, { timeout: 12000 });
    const live = await staleState(page);
    assert.deepStrictEqual([live.cover, live.filter], [false, 'none']);
    assert.notStrictEqual(live.hottest, QUIET);
    assert.ok((await page.evaluate(() => window.calvendraStats.received)) > received, 'new frames');
    await h.closePage(page);
  } finally {
    await server.stop();
  }
});

// WCAG relative luminance and contrast of two CSS rgb() colours.
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, bl] = css.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

test('1280x800: picture, captions and read-outs on the first screen; captions readable and clear of every mark', async () => {
  // Turned twice, the coldest pixel is in the bottom right corner.
  for (const query of ['', '?turn=2&palette=iron&range=auto']) {
    const page = await h.openPage(browser, gradient.url + query, WIDE);
    const boxes = {};
    for (const id of ['view', 'captions', 'readings', 'min-caption', 'max-caption', 'bar']) {
      boxes[id] = await page.locator(`#${id}`).boundingBox();
    }
    for (const id of ['view', 'captions', 'readings']) {
      assert.ok(boxes[id].y + boxes[id].height <= 800, `${id} ends at ${boxes[id].y + boxes[id].height}`);
    }
    assert.ok(boxes.readings.x >= boxes.bar.x + boxes.bar.width, 'the read-outs beside the picture');
    for (const id of ['min-caption', 'max-caption']) {
      assert.ok(!overlaps(boxes[id], boxes.view), `${id} is not on the picture, where a mark could cover it`);
      const colours = await page.evaluate((i) => ({
        text: getComputedStyle(document.getElementById(i)).color,
        ground: getComputedStyle(document.documentElement).backgroundColor,
      }), id);
      const ratio = contrast(colours.text, colours.ground);
      assert.ok(ratio >= 4.5, `${id}: ${colours.text} on ${colours.ground} is ${ratio.toFixed(1)}:1`);
    }
    await h.closePage(page);
  }
});

test('keys work whatever has the focus, except in a number field; arrows move the spot and size the region', async () => {
  const page = await h.openPage(browser, gradient.url, WIDE);
  const stats = () => page.evaluate(() => ({ ...window.calvendraStats }));
  await page.click('label:has(> input[name="display"][value="bilinear"])'); // the focus on a radio
  await page.keyboard.press('r');
  assert.strictEqual((await stats()).rotation, 90, 'r on a radio');
  await page.click('#markers'); // the focus on a checkbox, now unticked
  await page.keyboard.press(' ');
  assert.strictEqual((await stats()).keepAspect, false, 'space on a checkbox switches the aspect');
  assert.strictEqual(await page.locator('#markers').isChecked(), false, 'and does not tick it');
  await page.click('#rotate'); // the focus on a button
  await page.keyboard.press(' ');
  assert.strictEqual((await stats()).keepAspect, true, 'space on a button switches the aspect');
  assert.strictEqual((await stats()).rotation, 180, 'and does not press the button again');
  await page.keyboard.press('r');
  await page.keyboard.press('r');
  assert.strictEqual((await stats()).rotation, 0);
  await page.focus('#isotherm-level');
  await page.keyboard.press('f');
  assert.strictEqual((await stats()).frozen, false, 'typing in a number field is typing');

  // Click on portrait pixel (10, 10): sensor row 13, column 10; then keys on the picture.
  await h.waitDrawn(page);
  const size = await h.canvasSize(page);
  await page.mouse.click(...(await h.pagePoint(page, ...h.pixelCentre(size, 10, 10))));
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'view', 'the picture takes the focus');
  const spotAt = async (row, column) => {
    await page.waitForFunction((t) => document.getElementById('spot').textContent.endsWith(t), `(row ${row}, column ${column})`, { timeout: 3000 });
  };
  await spotAt(13, 10);
  await page.keyboard.press('ArrowRight'); // one portrait column right: one sensor row up
  await spotAt(12, 10);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await spotAt(12, 12);
  for (const key of ['ArrowLeft', 'ArrowLeft', 'ArrowUp']) {
    await page.keyboard.press(`Shift+${key}`);
  }
  await page.waitForFunction(() => document.getElementById('region').textContent.endsWith('(rows 12–14, columns 11–12)'), null, { timeout: 3000 });
  const region = await page.locator('#region').textContent();
  const m = region.match(/max ([\d.]+)/);
  assert.ok(Math.abs(Number(m[1]) - h.gradient(12, 11, 45, 10)) < 0.6, region);
  await page.keyboard.press('z');
  await page.keyboard.press('z');
  await page.keyboard.press('z');
  await page.waitForFunction(() => document.getElementById('region').textContent === 'drag over the picture', null, { timeout: 3000 });
  await h.closePage(page);
});

// The overlay's largest alpha over a portrait pixel's area.
async function overlayAlpha(page, column, row) {
  const size = await h.canvasSize(page, 'overlay');
  const [x0, y0] = h.canvasPoint(size, column + 0.1, row + 0.1);
  const [x1, y1] = h.canvasPoint(size, column + 0.9, row + 0.9);
  return page.evaluate(([a, b, c, d]) => {
    const data = document.getElementById('overlay').getContext('2d').getImageData(Math.floor(a), Math.floor(b), Math.ceil(c - a), Math.ceil(d - b)).data;
    let most = 0;
    for (let n = 3; n < data.length; n += 4) most = Math.max(most, data[n]);
    return most;
  }, [x0, y0, x1, y1]);
}

test('over- and under-range: hatched on the picture, the extreme beside the colour bar', async () => {
  // An 80 °C spot (sensor rows 8-11, columns 12-15: portrait columns 12-15, rows 12-15) from the start, in 25 °C.
  const server = await h.startServer('heat:25:80:0');
  try {
    const page = await h.openPage(browser, `${server.url}?markers=0`, WIDE);
    await page.waitForFunction(() => !document.getElementById('bar-over').hidden, null, { timeout: 5000 });
    assert.match(await page.locator('#bar-over').textContent(), /^▲ (79|80|81)\.\d°$/);
    assert.strictEqual(await page.locator('#bar-under').isVisible(), false);
    assert.ok((await overlayAlpha(page, 13, 13)) > 200, 'the hot spot is hatched');
    assert.strictEqual(await overlayAlpha(page, 3, 3), 0, 'the room is not');
    // On 30-60 °C the room is under the range and the spot over it.
    await page.goto(`${server.url}?markers=0&range=manual&low=30&high=60`);
    await page.waitForFunction(() => !document.getElementById('bar-under').hidden, null, { timeout: 5000 });
    assert.match(await page.locator('#bar-under').textContent(), /^▼ 2\d\.\d°$/);
    assert.ok((await overlayAlpha(page, 3, 3)) > 200, 'the room is hatched as under');
    // Automatic: nothing is outside the range.
    await page.goto(`${server.url}?markers=0&range=auto&steady=0`);
    await page.waitForFunction(() => window.calvendraStats.drawn > 5);
    await h.waitDrawn(page);
    assert.deepStrictEqual([await page.locator('#bar-over').isVisible(), await page.locator('#bar-under').isVisible()], [false, false]);
    assert.strictEqual(await overlayAlpha(page, 13, 13), 0);
    await h.closePage(page);
  } finally {
    await server.stop();
  }
});

test('isotherm: pixels at or above the level in its colour, the rest in the palette\'s', async () => {
  const page = await h.openPage(browser, `${gradient.url}?iso=30&markers=0`, WIDE);
  await page.keyboard.press('f');
  await page.waitForFunction(() => window.calvendraStats.frozen);
  await h.waitDrawn(page);
  const csv = h.parseCsv((await h.downloadOf(page, '#save-csv')).bytes.toString('utf8'));
  const size = await h.canvasSize(page);
  let above = 0;
  for (const [column, row] of [[23, 0], [0, 31], [12, 16], [5, 8], [18, 25], [20, 3], [16, 10], [10, 20]]) {
    const t = csv[23 - column][row];
    const expected = t >= 30 ? [0, 255, 200] : falseColour(t, 5, 45);
    above += t >= 30;
    assert.deepStrictEqual(await h.sampleCanvas(page, ...h.pixelCentre(size, column, row)), [...expected, 255], `${column},${row} at ${t}`);
  }
  assert.ok(above >= 2 && above <= 6, `${above} samples above`);
  assert.match(await page.locator('#bar-labels span.iso').textContent(), /^iso 30\.0°$/);
  await page.click('#isotherm');
  await h.waitDrawn(page);
  assert.deepStrictEqual(await h.sampleCanvas(page, ...h.pixelCentre(size, 23, 0)), [...falseColour(csv[0][0], 5, 45), 255], 'off again');
  await h.closePage(page);
});

test('°F: read-outs, captions, colour bar and limits in Fahrenheit; the colours unchanged', async () => {
  const page = await h.openPage(browser, `${gradient.url}?unit=F&range=manual&low=20&high=30`, WIDE);
  const hottest = (await page.locator('#hottest').textContent()).match(/^([\d.]+) °F \(row 0, column 0\)$/);
  assert.ok(hottest && Math.abs(Number(hottest[1]) - 113) < 1.1, `hottest ${hottest}`);
  assert.match(await page.locator('#max-caption').textContent(), /^Max:11[23]°F$/);
  assert.deepStrictEqual(await page.$$eval('#bar-labels span.end', (s) => s.map((e) => e.textContent)), ['68.0°', '86.0°']);
  assert.deepStrictEqual([await page.inputValue('#low'), await page.inputValue('#high')], ['68', '86']);
  await page.fill('#high', '95');
  await page.waitForFunction(() => /high=35/.test(location.search));
  await page.keyboard.press('Tab');
  await page.keyboard.press('u'); // back to °C
  await page.waitForFunction(() => / °C \(/.test(document.getElementById('hottest').textContent));
  assert.deepStrictEqual(await page.$$eval('#bar-labels span.end', (s) => s.map((e) => e.textContent)), ['20.0°', '35.0°']);
  await h.closePage(page);
});

test('spots, a line with its profile and the held maximum', async (t) => {
  await t.test('three spots, each with its pixel\'s temperature, kept in the address', async () => {
    const page = await h.openPage(browser, gradient.url, WIDE);
    const size = await h.canvasSize(page);
    const pixels = [[20, 5], [4, 9], [12, 28]];
    for (const p of pixels) {
      await page.mouse.click(...(await h.pagePoint(page, ...h.pixelCentre(size, ...p))));
    }
    await page.waitForFunction(() => !document.getElementById('spot-3').hidden);
    for (const [k, [column, row]] of pixels.entries()) {
      const reading = h.parseReading(await page.locator(k ? `#spot-${k + 1}` : '#spot').textContent());
      assert.deepStrictEqual([reading.row, reading.column], [23 - column, row]);
      assert.ok(Math.abs(reading.celsius - h.gradient(23 - column, row, 45, 10)) < 0.6);
    }
    assert.match(page.url(), /spot=20\.50%2C5\.50%3B4\.50%2C9\.50%3B12\.50%2C28\.50/);
    // A click on a spot moves that one rather than adding a fourth.
    await page.mouse.click(...(await h.pagePoint(page, ...h.canvasPoint(size, 4.9, 9.9))));
    await h.waitDrawn(page);
    assert.strictEqual(await page.locator('#spot-4').isVisible(), false);
    await h.closePage(page);
  });

  await t.test('a line from one pixel to another: its ends and the plot of the temperatures along it', async () => {
    const page = await h.openPage(browser, `${gradient.url}?tool=line`, WIDE);
    const size = await h.canvasSize(page);
    await page.mouse.move(...(await h.pagePoint(page, ...h.pixelCentre(size, 22, 1))));
    await page.mouse.down();
    await page.mouse.move(...(await h.pagePoint(page, ...h.pixelCentre(size, 2, 30))), { steps: 6 });
    await page.mouse.up();
    await page.waitForFunction(() => !document.getElementById('profile').hidden);
    const text = await page.locator('#line').textContent();
    const m = text.match(/^A ([\d.]+) °C → B ([\d.]+) °C · min ([\d.]+) °C · max ([\d.]+) °C$/);
    assert.ok(m, text);
    const [a, b, min, max] = m.slice(1).map(Number);
    assert.ok(Math.abs(a - h.gradient(1, 1, 45, 10)) < 0.6 && Math.abs(b - h.gradient(21, 30, 45, 10)) < 0.6, text);
    assert.ok(Math.abs(max - a) < 0.05 && Math.abs(min - b) < 0.05, 'along a gradient the ends are the extremes');
    // The plot falls from left to right.
    const ink = await page.evaluate(() => {
      const c = document.getElementById('profile');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const rowOf = (x) => {
        for (let y = 0; y < c.height; y++) {
          const n = (y * c.width + x) * 4;
          if (data[n] > 200 && data[n + 1] > 120 && data[n + 2] < 80) return y;
        }
        return -1;
      };
      return [rowOf(Math.round(c.width * 0.3)), rowOf(Math.round(c.width * 0.85))];
    });
    assert.ok(ink[0] >= 0 && ink[1] > ink[0], `plot heights ${ink}`);
    assert.match(page.url(), /line=/);
    await h.closePage(page);
  });

  await t.test('the held maximum stays after the hot spot cools', async () => {
    // The spot is 80 °C from 3 s to 6 s after power-up, 25 °C before and after.
    const server = await h.startServer('heat:25:80:3:0:6');
    try {
      const page = await h.openPage(browser, `${server.url}?hold=1`, WIDE);
      const held = async () => Number((await page.locator('#hold').textContent()).split(' ')[0]);
      await page.waitForFunction(() => parseFloat(document.getElementById('hold').textContent) > 75, null, { timeout: 8000 });
      await page.waitForFunction(() => parseFloat(document.getElementById('hottest').textContent) < 30, null, { timeout: 8000 });
      assert.ok((await held()) > 75, 'still held');
      assert.match(await page.locator('#hold').textContent(), /\(row (8|9|10|11), column (12|13|14|15)\) at \d\d:\d\d:\d\d$/);
      await page.click('#hold-max');
      await page.click('#hold-max'); // a new hold starts from the frame on the screen
      await h.waitDrawn(page);
      assert.ok((await held()) < 30, 'restarted');
      await h.closePage(page);
    } finally {
      await server.stop();
    }
  });
});

test('the PNG is the view: the frozen badge, the captions under the picture and a line saying what it shows', async () => {
  const page = await h.openPage(browser, `${gradient.url}?markers=0`, WIDE);
  await page.keyboard.press('f');
  await page.waitForFunction(() => window.calvendraStats.frozen);
  await h.waitDrawn(page);
  const png = await h.downloadOf(page, '#save-png');
  const size = await h.canvasSize(page, 'overlay');
  const found = await page.evaluate(async ([base64, width, height]) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
    const copy = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
    copy.drawImage(bitmap, 0, 0);
    const light = (y0, y1) => {
      const data = copy.getImageData(0, y0, width, y1 - y0).data;
      let n = 0;
      for (let k = 0; k < data.length; k += 4) n += data[k] > 180 && data[k + 1] > 180 && data[k + 2] > 180;
      return n;
    };
    return {
      size: [bitmap.width, bitmap.height],
      badge: [...copy.getImageData(10, 10, 1, 1).data],
      captions: light(height, height + 30),
      footer: light(height + 30, bitmap.height),
    };
  }, [png.bytes.toString('base64'), size.width, size.height]);
  assert.deepStrictEqual(found.badge, [255, 176, 32, 255], 'the FROZEN badge in the top left');
  assert.ok(found.size[1] >= size.height + 40, `file ${found.size}`);
  assert.ok(found.captions > 40, 'caption text under the picture');
  assert.ok(found.footer > 40, 'the time, palette and range below');
  await h.closePage(page);
});

test('the service\'s controls from the page: emissivity, an alarm\'s limit, recording; refused values say why; kept in the state directory; behind access control', async () => {
  const os = require('node:os');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'calvendra-controls-'));
  const config = path.join(dir, 'service.toml');
  fs.writeFileSync(config, [
    '[[alarm]]', 'name = "spot"', 'threshold_c = 60',
    '[recording]', 'enabled = true', `directory = "${dir}/recordings"`, '',
  ].join('\n'));
  // 80 °C in a 25 °C room from the start.
  process.env.STATE_DIRECTORY = dir;
  const server = await h.startServer('heat:25:80:0', '', ['--config', config]);
  delete process.env.STATE_DIRECTORY;
  try {
    const page = await h.openPage(browser, server.url, WIDE);
    await page.waitForFunction(() => !document.getElementById('service-controls').hidden, null, { timeout: 8000 });
    const hottest = async () => Number((await page.locator('#hottest').textContent()).split(' ')[0]);
    await page.waitForFunction(() => parseFloat(document.getElementById('hottest').textContent) > 75);
    const before = await hottest();
    assert.strictEqual(await page.inputValue('#set-emissivity'), '1');

    await page.fill('#set-emissivity', '0.5');
    await page.fill('#alarm-thresholds input[data-alarm="spot"]', '95');
    await page.click('#apply-controls');
    await page.waitForFunction(() => document.getElementById('control-answer').textContent === 'applied', null, { timeout: 5000 });
    const state = await (await fetch(`${server.url}control`)).json();
    assert.deepStrictEqual(state, { emissivity: 0.5, reflectedTemperatureC: null, recordingPaused: false, alarmThresholds: { spot: 95 } });
    // A surface at emissivity 0.5 warmer than its surroundings reads warmer.
    await page.waitForFunction((b) => parseFloat(document.getElementById('hottest').textContent) > b + 10, before, { timeout: 5000 });
    await page.waitForFunction(() => /limit 95\.0 °C/.test(document.querySelector('#alarms li').textContent), null, { timeout: 8000 });
    assert.strictEqual(await page.locator('#emissivity').textContent(), 'ε 0.50, reflected: the sensor\'s own temperature');

    await page.fill('#set-emissivity', '5');
    await page.click('#apply-controls');
    await page.waitForFunction(() => document.getElementById('control-answer').classList.contains('refused'), null, { timeout: 5000 });
    assert.strictEqual(await page.locator('#control-answer').textContent(), 'emissivity: must be a number from 0.1 to 1');

    await page.click('#recording-toggle');
    await page.waitForFunction(() => document.getElementById('recording-toggle').textContent === 'Resume recording', null, { timeout: 5000 });
    await page.waitForFunction(() => document.getElementById('recording').textContent === 'paused from the page', null, { timeout: 8000 });
    const kept = fs.readFileSync(path.join(dir, 'controls'), 'utf8');
    assert.match(kept, /^emissivity 0\.5$/m);
    assert.match(kept, /^alarm\.spot\.threshold 95$/m);
    assert.match(kept, /^recording paused$/m);
    assert.doesNotMatch(fs.readFileSync(config, 'utf8'), /0\.5|95/, 'the settings file is untouched');

    // Another site's page cannot send the marker header without asking first; a plain POST is refused.
    const plain = await fetch(`${server.url}control?name=emissivity&value=0.9`, { method: 'POST' });
    assert.strictEqual(plain.status, 403);
    await h.closePage(page);
  } finally {
    await server.stop();
  }

  // With a token, a change without it is refused like every other request.
  fs.writeFileSync(config, '[http.auth]\ntoken = "a-long-enough-secret-token-for-tests"\n');
  const guarded = await h.startServer('uniform:20', '', ['--config', config]);
  try {
    const url = `${guarded.url}control?name=emissivity&value=0.9`;
    const headers = { 'X-Calvendra-Control': '1' };
    assert.strictEqual((await fetch(url, { method: 'POST', headers })).status, 401);
    const allowed = await fetch(url, { method: 'POST', headers: { ...headers, Authorization: 'Bearer a-long-enough-secret-token-for-tests' } });
    assert.strictEqual(allowed.status, 200);
    assert.strictEqual((await allowed.json()).emissivity, 0.9);
  } finally {
    await guarded.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
