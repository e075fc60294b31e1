// The page as a measuring tool in Debian's Chromium against calvendra-web on
// the simulated sensor: palettes against palettes.json, the range modes,
// interpolated values, the hottest and coldest marks, region statistics
// against the scene, freeze, the downloads, shared settings and a phone.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');
const { falseColour } = require(path.join(h.top, 'service/http/static/false_colour.js'));

const definition = JSON.parse(fs.readFileSync(path.join(h.top, 'imaging/palettes.json'), 'utf8'));

// The colour of a temperature by the rules written in palettes.json.
function expectedColour(palette, celsius, low, span) {
  if (palette.function) {
    return falseColour(celsius, low, span);
  }
  let t = span === 0 ? (celsius > low ? 1 : 0) : (celsius - low) / span;
  t = Number.isNaN(t) ? 0 : Math.min(1, Math.max(0, t));
  const stops = palette.stops;
  let i = 0;
  for (let k = 0; k <= stops.length - 2; k++) {
    if (stops[k].at <= t) {
      i = k;
    }
  }
  const f = (t - stops[i].at) / (stops[i + 1].at - stops[i].at);
  return stops[i].rgb.map((c, k) => Math.floor(c + (stops[i + 1].rgb[k] - c) * f + 0.5));
}

// Portrait pixels spread over the gradient, [column, row].
const SAMPLES = [[23, 0], [0, 31], [12, 16], [5, 8], [18, 25], [8, 28], [20, 3]];
const sensorOf = ([column, row]) => [23 - column, row];

let browser;
let gradientServer;
test.before(async () => {
  [browser, gradientServer] = await Promise.all([h.launchBrowser(), h.startServer('gradient:45:10')]);
});
test.after(async () => {
  await Promise.all([browser && browser.close(), gradientServer && gradientServer.stop()]);
});

// Clicks the label of a choice, as a user does (the radio itself is hidden).
async function choose(page, name, value) {
  await page.click(`label:has(> input[name="${name}"][value="${value}"])`);
}

async function freeze(page) {
  await page.keyboard.press('f');
  await page.waitForFunction(() => window.calvendraStats.frozen);
  await h.waitDrawn(page);
}

async function frozenCsv(page) {
  return h.parseCsv((await h.downloadOf(page, '#save-csv')).bytes.toString('utf8'));
}

async function barEnds(page) {
  return page.$$eval('#bar-labels span.end', (spans) => spans.map((s) => s.textContent));
}

test('each palette on each range: the colours at known pixels are its definition', async (t) => {
  const ranges = [
    ['fixed', '', () => [Math.fround(5), Math.fround(45)], ['5.0°', '50.0°']],
    ['manual', '&low=20&high=30', () => [20, 10], ['20.0°', '30.0°']],
    [
      'auto',
      '&steady=0',
      (csv) => {
        const values = csv.flat();
        const low = Math.fround(Math.min(...values));
        return [low, Math.fround(Math.fround(Math.max(...values)) - low)];
      },
      null,
    ],
  ];
  for (const palette of definition.palettes) {
    for (const [range, extra, rangeOf, ends] of ranges) {
      await t.test(`${palette.name}, ${range}`, async () => {
        const page = await h.openPage(browser, `${gradientServer.url}?palette=${palette.name}&range=${range}${extra}`);
        await freeze(page);
        const csv = await frozenCsv(page);
        const [low, span] = rangeOf(csv);
        const size = await h.canvasSize(page);
        for (const sample of SAMPLES) {
          const [row, column] = sensorOf(sample);
          const expected = expectedColour(palette, csv[row][column], low, span);
          const actual = await h.sampleCanvas(page, ...h.pixelCentre(size, ...sample));
          assert.deepStrictEqual(actual, [...expected, 255], `pixel ${sample} at ${csv[row][column]} °C`);
        }
        const labels = await barEnds(page);
        if (ends) {
          assert.deepStrictEqual(labels, ends);
        } else {
          assert.deepStrictEqual(labels, [`${low.toFixed(1)}°`, `${(low + span).toFixed(1)}°`]);
          assert.ok(low > 9 && low < 11 && low + span > 44 && low + span < 46, `auto range ${low}+${span}`);
        }
        assert.strictEqual(await page.locator('#palette').inputValue(), palette.name);
        await h.closePage(page);
      });
    }
  }
});

test('smooth display: read-outs between pixels are bilinear (never an overshoot), the pixel\'s own in Pixels', async (t) => {
  const lively = await h.startServer('lively');
  try {
    await t.test('half-way between pixel centres, bilinear and bicubic', async () => {
      const page = await h.openPage(browser, lively.url);
      await freeze(page);
      const csv = await frozenCsv(page);
      const size = await h.canvasSize(page);
      // Four pixels along a portrait row across the sharpest edge in the
      // scene (the mug or the person), far from a straight line.
      let best = null;
      for (let row = 0; row < 32; row++) {
        for (let column = 1; column <= 21; column++) {
          const [a, b, c, d] = [column - 1, column, column + 1, column + 2].map((k) => csv[23 - k][row]);
          const bend = Math.abs((-a + 9 * b + 9 * c - d) / 16 - (b + c) / 2);
          if (!best || bend > best.bend) {
            best = { bend, row, column, a, b, c, d };
          }
        }
      }
      const { a, b, c, d } = best;
      assert.ok(best.bend > 0.3, `an edge in the scene: ${JSON.stringify(best)}`);
      const cases = [
        ['bilinear', (b + c) / 2],
        ['bicubic', (b + c) / 2],
        ['raw', [b, c]],
      ];
      for (const [kernel, expected] of cases) {
        await choose(page, 'display', kernel);
        // On the border between the middle two, on the row's centre line.
        const [x, y] = await h.pagePoint(page, ...h.canvasPoint(size, best.column + 1, best.row + 0.5));
        await page.mouse.click(x, y);
        await h.waitDrawn(page);  // the read-out follows with the next drawing
        const spot = h.parseReading(await page.locator('#spot').textContent());
        const near = [expected].flat().some((v) => Math.abs(spot.celsius - v) < 0.006);
        assert.ok(near, `${kernel}: spot ${spot.celsius}, expected ${expected}`);
        assert.ok([22, 23].includes(spot.row + best.column) && spot.column === best.row, `spot at ${spot.row},${spot.column}`);
      }
      await h.closePage(page);
    });
  } finally {
    await lively.stop();
  }

  await t.test('the smooth picture shows the interpolated colour, the raw one the pixel', async () => {
    const page = await h.openPage(browser, `${gradientServer.url}?display=bilinear&markers=0`);
    await freeze(page);
    const csv = await frozenCsv(page);
    const size = await h.canvasSize(page);
    const viewer = definition.palettes[0];
    for (const [gx, gy] of [[12, 16.5], [6.5, 10], [18, 24.5]]) {
      // Between the pixel centres either side (a plane, so bilinear is exact).
      const left = csv[23 - Math.floor(gx - 0.5)][Math.floor(gy)];
      const right = csv[23 - Math.floor(gx + 0.5)][Math.floor(gy)];
      const up = csv[23 - Math.floor(gx)][Math.floor(gy - 0.5)];
      const down = csv[23 - Math.floor(gx)][Math.floor(gy + 0.5)];
      const between = Number.isInteger(gx) ? (left + right) / 2 : (up + down) / 2;
      const expected = expectedColour(viewer, between, 5, 45);
      const smooth = await h.sampleCanvas(page, ...h.canvasPoint(size, gx, gy));
      h.assertColourNear(smooth, expected, 3, `smooth at ${gx},${gy}`);
    }
    await choose(page, 'display', 'raw');
    await h.waitDrawn(page);
    const [x, y] = h.canvasPoint(size, 12.1, 16.5);
    assert.deepStrictEqual(
      await h.sampleCanvas(page, x, y),
      [...expectedColour(viewer, csv[23 - 12][16], 5, 45), 255],
      'raw: the pixel right of the border',
    );
    await h.closePage(page);
  });
});

test('hottest and coldest are marked at the scene\'s extremes', async () => {
  const page = await h.openPage(browser, gradientServer.url);
  const hottest = h.parseReading(await page.locator('#hottest').textContent());
  const coldest = h.parseReading(await page.locator('#coldest').textContent());
  assert.deepStrictEqual([hottest.row, hottest.column], [0, 0]);
  assert.deepStrictEqual([coldest.row, coldest.column], [23, 31]);
  assert.ok(Math.abs(hottest.celsius - 45) < 0.6 && Math.abs(coldest.celsius - 10) < 0.6);
  const size = await h.canvasSize(page, 'overlay');
  const alpha = async (column, row) => (await h.sampleCanvas(page, ...h.pixelCentre(size, column, row), 'overlay'))[3];
  assert.ok((await alpha(23, 0)) > 200, 'a mark on the hottest pixel (top right)');
  assert.ok((await alpha(0, 31)) > 200, 'a mark on the coldest pixel (bottom left)');
  assert.strictEqual(await alpha(12, 16), 0, 'nothing in the middle');
  await page.click('#markers');
  await h.waitDrawn(page);
  assert.strictEqual(await alpha(23, 0), 0, 'marks switched off');
  await h.closePage(page);
});

// Drags with the mouse from the centre of one portrait pixel to another's.
async function dragRegion(page, from, to) {
  const size = await h.canvasSize(page);
  await page.mouse.move(...(await h.pagePoint(page, ...h.pixelCentre(size, ...from))));
  await page.mouse.down();
  await page.mouse.move(...(await h.pagePoint(page, ...h.pixelCentre(size, ...to))), { steps: 5 });
  await page.mouse.up();
}

function parseRegion(text) {
  const m = text.match(/^min (-?[\d.]+) · max (-?[\d.]+) · mean (-?[\d.]+) °C \(rows (\d+)–(\d+), columns (\d+)–(\d+)\)$/);
  assert.ok(m, `region read-out "${text}"`);
  const [min, max, mean, row0, row1, column0, column1] = m.slice(1).map(Number);
  return { min, max, mean, row0, row1, column0, column1 };
}

test('region statistics match the scene and stay while the stream runs', async (t) => {
  await t.test('gradient: minimum, maximum and mean of the rows and columns dragged over', async () => {
    const page = await h.openPage(browser, gradientServer.url);
    // Portrait columns 14..20 are sensor rows 9..3; portrait rows 4..12 sensor columns 4..12.
    await dragRegion(page, [20, 4], [14, 12]);
    const region = parseRegion(await page.locator('#region').textContent());
    assert.deepStrictEqual([region.row0, region.row1, region.column0, region.column1], [3, 9, 4, 12]);
    let sum = 0;
    for (let row = 3; row <= 9; row++) {
      for (let column = 4; column <= 12; column++) {
        sum += h.gradient(row, column, 45, 10);
      }
    }
    const truth = { min: h.gradient(9, 12, 45, 10), max: h.gradient(3, 4, 45, 10), mean: sum / 63 };
    for (const key of ['min', 'max', 'mean']) {
      assert.ok(Math.abs(region[key] - truth[key]) < 0.6, `${key}: ${region[key]} vs ${truth[key]}`);
    }
    // Kept while new frames come, and in the address to share.
    const seq = await page.evaluate(() => window.calvendraStats.shownSeq);
    await page.waitForFunction((s) => window.calvendraStats.shownSeq > s + 10, seq);
    assert.deepStrictEqual(parseRegion(await page.locator('#region').textContent()).row0, 3);
    assert.match(page.url(), /region=3%2C9%2C4%2C12/);
    await h.closePage(page);
  });

  await t.test('uniform: every statistic is the scene temperature', async () => {
    const uniform = await h.startServer('uniform:20');
    try {
      const page = await h.openPage(browser, uniform.url);
      await dragRegion(page, [2, 3], [21, 29]);
      const region = parseRegion(await page.locator('#region').textContent());
      assert.deepStrictEqual([region.row0, region.row1, region.column0, region.column1], [2, 21, 3, 29]);
      for (const key of ['min', 'max', 'mean']) {
        assert.ok(Math.abs(region[key] - 20) < 0.5, `${key}: ${region[key]}`);
      }
      await h.closePage(page);
    } finally {
      await uniform.stop();
    }
  });
});

test('settings come from the address, are kept in the browser and shown in the controls', async () => {
  const query = '?palette=grey&range=manual&low=12&high=34.5&display=bicubic&turn=1&markers=0&spot=3.50,4.50';
  const page = await h.openPage(browser, gradientServer.url + query);
  const controls = () =>
    page.evaluate(() => ({
      palette: document.getElementById('palette').value,
      range: document.querySelector('input[name="range"]:checked').value,
      low: document.getElementById('low').value,
      high: document.getElementById('high').value,
      display: document.querySelector('input[name="display"]:checked').value,
      markers: document.getElementById('markers').checked,
      rotation: window.calvendraStats.rotation,
      spot: document.getElementById('spot').textContent,
    }));
  const shared = await controls();
  assert.deepStrictEqual(
    { ...shared, spot: undefined },
    { palette: 'grey', range: 'manual', low: '12', high: '34.5', display: 'bicubic', markers: false, rotation: 90, spot: undefined },
  );
  // Portrait pixel (3, 4) is sensor row 20, column 4.
  assert.match(shared.spot, /\(row 20, column 4\)$/);
  // The same browser without an address comes back to the same view; a bad
  // value in the address falls back to the default.
  const again = await page.context().newPage();
  await again.goto(gradientServer.url);
  await again.waitForFunction(() => window.calvendraStats.drawn >= 2);
  const kept = await again.evaluate(() => document.getElementById('palette').value);
  assert.strictEqual(kept, 'grey');
  assert.strictEqual(new URL(again.url()).searchParams.get('range'), 'manual');
  await again.goto(`${gradientServer.url}?range=sideways&turn=7&display=bicubic`);
  await again.waitForFunction(() => window.calvendraStats.drawn >= 2);
  assert.strictEqual(await again.evaluate(() => document.querySelector('input[name="range"]:checked').value), 'manual');
  assert.strictEqual(await again.evaluate(() => window.calvendraStats.rotation), 90);
  await h.closePage(page);
});

test('freeze holds the picture while the stream goes on', async () => {
  const lively = await h.startServer('lively');
  try {
    const page = await h.openPage(browser, lively.url);
    const picture = () =>
      page.evaluate(() => {
        const c = document.getElementById('thermal');
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let hash = 0;
        for (let n = 0; n < data.length; n += 4) {
          hash = (hash * 31 + data[n] * 7 + data[n + 1] * 3 + data[n + 2]) | 0;
        }
        return hash;
      });
    await page.click('#freeze');
    await page.waitForFunction(() => window.calvendraStats.frozen);
    await h.waitDrawn(page);
    const held = { ...(await page.evaluate(() => window.calvendraStats)), picture: await picture() };
    assert.strictEqual(await page.locator('#frozen-badge').isVisible(), true);
    // The person walks on: a second later the stream has moved and the picture not.
    await page.waitForTimeout(1000);
    const later = await page.evaluate(() => ({ ...window.calvendraStats }));
    assert.ok(later.received > held.received + 30, 'frames keep arriving');
    assert.strictEqual(later.shownSeq, held.shownSeq);
    assert.strictEqual(await picture(), held.picture);
    await page.click('#freeze');
    await page.waitForFunction((s) => window.calvendraStats.shownSeq > s, held.shownSeq);
    await page.waitForFunction(() => !window.calvendraStats.frozen);
    assert.notStrictEqual(await picture(), held.picture, 'live again');
    assert.strictEqual(await page.locator('#frozen-badge').isVisible(), false);
    await h.closePage(page);
  } finally {
    await lively.stop();
  }
});

test('downloads: the PNG is the view, the CSV the frame in the sensor\'s orientation', async () => {
  const page = await h.openPage(browser, `${gradientServer.url}?spot=12.50,16.50&markers=0`);
  await freeze(page);
  const csvFile = await h.downloadOf(page, '#save-csv');
  assert.match(csvFile.name, /^calvendra-\d{8}-\d{6}\.csv$/);
  const csv = h.parseCsv(csvFile.bytes.toString('utf8'));
  for (let row = 0; row < 24; row++) {
    for (let column = 0; column < 32; column++) {
      const truth = h.gradient(row, column, 45, 10);
      assert.ok(Math.abs(csv[row][column] - truth) < 0.6, `${row},${column}: ${csv[row][column]} vs ${truth}`);
    }
  }
  // The service's own /frame.csv, where it has one, has the same layout.
  const lines = csvFile.bytes.toString('utf8').split('\n');
  assert.match(lines[1], /^# seq=\d+ subpage=[01] time=\d{4}-\d\d-\d\dT[\d:.]+Z ambient_c=\S+ min_c=\S+ max_c=\S+ mean_c=\S+ cleaned=true$/);
  const served = await fetch(`${gradientServer.url}frame.csv`);
  if (served.status === 200) {
    const theirs = (await served.text()).split('\n');
    assert.strictEqual(lines[0], theirs[0]);
    const keys = (line) => line.match(/\b[a-z_]+=/g);
    assert.deepStrictEqual(keys(lines[1]), keys(theirs[1]));
    assert.strictEqual(lines.length, theirs.length);
    h.parseCsv(theirs.join('\n'));
  }
  // The read-outs show the same numbers the file holds.
  const spot = h.parseReading(await page.locator('#spot').textContent());
  assert.strictEqual(spot.celsius.toFixed(2), csv[spot.row][spot.column].toFixed(2));

  const png = await h.downloadOf(page, '#save-png');
  assert.match(png.name, /^calvendra-\d{8}-\d{6}\.png$/);
  assert.deepStrictEqual([...png.bytes.subarray(0, 8)], [137, 80, 78, 71, 13, 10, 26, 10], 'PNG signature');
  const size = await h.canvasSize(page, 'overlay'); // the file's picture is at the overlay's size
  const pictureSize = await h.canvasSize(page);
  // Decoded by the browser and compared with the canvas: picture and marks.
  const pixels = [[23, 0], [0, 31], [12, 16], [6, 20]];
  const points = pixels.map((p) => [h.pixelCentre(size, ...p), h.pixelCentre(pictureSize, ...p)]);
  const spotMark = h.canvasPoint(size, 12.5 + 0.3, 16.5); // on the spot's cross
  const spotMarkLive = h.canvasPoint(pictureSize, 12.5 + 0.3, 16.5);
  const compared = await h.pngBesideCanvas(page, png.bytes.toString('base64'), [...points, [spotMark, spotMarkLive]]);
  const mark = compared.pairs.pop();
  assert.ok(compared.height > size.height, 'the captions and a line of what it shows below the picture');
  assert.ok(compared.width > size.width, 'the colour bar to the right');
  compared.pairs.forEach(([file, live], n) => assert.deepStrictEqual(file, live, `point ${n}`));
  assert.notDeepStrictEqual(mark[0], mark[1], 'the spot mark is in the file');
  await h.closePage(page);
});

// Touches through the browser's own touch input, as a finger would: held
// `holdMs` before it moves.
// The page says a finger was held long enough to draw by a short vibration:
// the test's own navigator.vibrate notes it in window.calvendraHeld.
async function noteLongPresses(page) {
  await page.evaluate(() => {
    window.calvendraHeld = false;
    navigator.vibrate = () => {
      window.calvendraHeld = true;
      return true;
    };
  });
}

// A finger from `from` to `to`. Held: it waits at `from` until the page has
// taken it as a long press (not for a time, which a busy machine stretches).
async function touchDrag(page, from, to, held = false) {
  const cdp = await page.context().newCDPSession(page);
  const point = ([x, y]) => ({ x, y });
  if (held) {
    await noteLongPresses(page);
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point(from)] });
  if (held) {
    await page
      .waitForFunction(() => window.calvendraHeld, null, { timeout: 5000 })
      .catch(() => assert.fail('waited 5 s for the page to take a held finger as a long press'));
  }
  for (let k = 1; k <= 6; k++) {
    const at = [from[0] + ((to[0] - from[0]) * k) / 6, from[1] + ((to[1] - from[1]) * k) / 6];
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [point(at)] });
  }
  await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  await cdp.detach();
}

// Waits until the page stands still, then scrolls it to the top and waits
// until it stays there (a fling may go on after a swipe).
async function settleAtTop(page) {
  const scrollY = () => page.evaluate(() => window.scrollY);
  for (let tries = 0; tries < 25; tries++) {
    const y = await scrollY();
    await page.waitForTimeout(200);
    if (y === 0 && (await scrollY()) === 0) {
      return;
    }
    if (y === (await scrollY())) {
      await page.evaluate(() => window.scrollTo(0, 0));
    }
  }
  assert.fail('the page did not come to rest at the top within 10 s');
}

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };

test('phone: fits a narrow screen, picture first, fingers\' targets, tap for a spot; a swipe scrolls, a long press or Draw makes a region, undone', async () => {
  const page = await h.openPage(browser, gradientServer.url, PHONE);
  const layout = await page.evaluate(() => ({
    scrollWidth: document.documentElement.scrollWidth,
    innerWidth: window.innerWidth,
    overflowing: [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > window.innerWidth + 0.5)
      .map((e) => e.id || e.tagName),
    small: [...document.querySelectorAll('button, select, .segmented label, .check, input[type="number"]')]
      .filter((e) => e.getClientRects().length && e.getBoundingClientRect().height < 44)
      .map((e) => `${e.id || e.textContent.trim()}: ${e.getBoundingClientRect().height}`),
  }));
  assert.ok(layout.scrollWidth <= layout.innerWidth, `page ${layout.scrollWidth} wide on ${layout.innerWidth}`);
  assert.deepStrictEqual(layout.overflowing, []);
  assert.deepStrictEqual(layout.small, [], 'targets under 44 px');
  const box = await page.locator('#thermal').boundingBox();
  assert.ok(box.width > 250, `picture ${box.width} wide`);
  const captions = await page.locator('#captions').boundingBox();
  assert.ok(captions.y + captions.height <= 844, `picture and captions on the first screen, end at ${captions.y + captions.height}`);

  const size = await h.canvasSize(page);
  await page.touchscreen.tap(...(await h.pagePoint(page, ...h.pixelCentre(size, 20, 5))));
  await page.waitForFunction(() => /row/.test(document.getElementById('spot').textContent));
  const spot = h.parseReading(await page.locator('#spot').textContent());
  assert.deepStrictEqual([spot.row, spot.column], [3, 5]);
  assert.ok(Math.abs(spot.celsius - h.gradient(3, 5, 45, 10)) < 0.6);

  // A quick swipe up the picture scrolls the page and draws nothing. A swipe
  // whose first move reached the page after the long press had fired (a busy
  // machine) was no quick swipe: it is undone and made again.
  const low = await h.pagePoint(page, ...h.pixelCentre(size, 12, 28));
  const high = await h.pagePoint(page, ...h.pixelCentre(size, 12, 4));
  for (let attempt = 1; ; attempt++) {
    await noteLongPresses(page);
    await touchDrag(page, low, high);
    if (!(await page.evaluate(() => window.calvendraHeld))) {
      break;
    }
    assert.ok(attempt < 5, 'five swipes in a row reached the page slower than a long press');
    await settleAtTop(page);
    if ((await page.locator('#region').textContent()) !== 'drag over the picture') {
      await page.locator('#undo').tap();
    }
    await settleAtTop(page);
  }
  await page.waitForFunction(() => window.scrollY > 20, null, { timeout: 3000 }).catch(() => {});
  assert.ok((await page.evaluate(() => window.scrollY)) > 20, 'the swipe scrolled the page');
  assert.strictEqual(await page.locator('#region').textContent(), 'drag over the picture');
  // Back to the top once the fling has ended (a touch during a fling only stops it).
  await settleAtTop(page);

  // Held still for a moment, the finger draws.
  const from = await h.pagePoint(page, ...h.pixelCentre(size, 2, 20));
  const to = await h.pagePoint(page, ...h.pixelCentre(size, 9, 27));
  await touchDrag(page, from, to, true);
  await page.waitForFunction(() => /^min /.test(document.getElementById('region').textContent), null, { timeout: 3000 });
  const region = parseRegion(await page.locator('#region').textContent());
  assert.deepStrictEqual([region.row0, region.row1, region.column0, region.column1], [14, 21, 20, 27]);
  assert.ok(Math.abs(region.max - h.gradient(14, 20, 45, 10)) < 0.6, `max ${region.max}`);
  assert.strictEqual(await page.evaluate(() => window.scrollY), 0, 'the drawing did not move the page');
  assert.strictEqual(h.parseReading(await page.locator('#spot').textContent()).row, 3, 'the spot stays');

  // With Draw on, a quick drag draws at once; Undo brings the previous region back.
  await page.locator('#draw').tap();
  await settleAtTop(page); // the button is further down
  const other = [await h.pagePoint(page, ...h.pixelCentre(size, 15, 3)), await h.pagePoint(page, ...h.pixelCentre(size, 20, 8))];
  const regionText = (text) =>
    page.waitForFunction((t) => document.getElementById('region').textContent.includes(t), text, { timeout: 3000 });
  await touchDrag(page, ...other);
  await regionText('rows 3–8');
  await page.locator('#undo').tap();
  await regionText('rows 14–21');
  await page.locator('#undo').tap();
  await regionText('drag over the picture');
  await h.closePage(page);
});

test('the library\'s own temperatures on request: the stream with raw=1, said so in the CSV', async () => {
  const page = await h.openPage(browser, `${gradientServer.url}?exact=1`);
  assert.strictEqual(await page.locator('#exact').isChecked(), true);
  await freeze(page);
  const text = (await h.downloadOf(page, '#save-csv')).bytes.toString('utf8');
  assert.match(text.split('\n')[1], / cleaned=false$/);
  const csv = h.parseCsv(text);
  assert.ok(Math.abs(csv[0][0] - 45) < 0.6 && Math.abs(csv[23][31] - 10) < 0.6);
  const served = await fetch(`${gradientServer.url}frame.csv?raw=1`);
  if (served.status === 200) {
    assert.match((await served.text()).split('\n')[1], / cleaned=false$/);
  }
  // Unticked, the page goes back to the cleaned stream and keeps receiving.
  await page.click('#freeze');
  await page.click('#exact');
  const received = await page.evaluate(() => window.calvendraStats.received);
  await page.waitForFunction((n) => window.calvendraStats.received > n + 10, received);
  assert.doesNotMatch(page.url(), /exact=/);
  await h.closePage(page);
});

test('the service\'s own snapshots show the same colours as the page', async () => {
  const page = await h.openPage(browser, `${gradientServer.url}?markers=0`);
  const size = await h.canvasSize(page);
  for (const palette of definition.palettes) {
    await page.selectOption('#palette', palette.name);
    await h.waitDrawn(page);
    const answer = await fetch(`${gradientServer.url}snapshot.png?palette=${palette.name}&range=fixed&scale=10`);
    if (answer.status === 404) {
      break; // a service without pictures of its own
    }
    assert.strictEqual(answer.status, 200);
    const png = Buffer.from(await answer.arrayBuffer()).toString('base64');
    // The snapshot is the portrait picture, 10 pixels a sensor pixel.
    const points = SAMPLES.map(([column, row]) => [[column * 10 + 5, row * 10 + 5], h.pixelCentre(size, column, row)]);
    const pairs = await h.pngBesideCanvas(page, png, points);
    assert.deepStrictEqual([pairs.width, pairs.height], [240, 320]);
    // Two frames a moment apart: the simulated sensor's readings differ by
    // hundredths of a degree, a colour level or two at most.
    pairs.pairs.forEach(([theirs, ours], n) => h.assertColourNear(theirs, ours.slice(0, 3), 3, `${palette.name} at ${SAMPLES[n]}`));
  }
  await h.closePage(page);
});
