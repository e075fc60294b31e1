// The page's palette and frame arithmetic under node: palettes.json read by
// its own rules, the interpolation kernels, the automatic range and the CSV
// number text against the C++ library's to_chars.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');

const top = path.join(__dirname, '../../..');
const staticDir = process.env.CALVENDRA_WEB_STATIC || path.join(top, 'service/http/static');
const palettes = require(path.join(staticDir, 'palettes.js'));
const frameMath = require(path.join(staticDir, 'frame_math.js'));
const { falseColour } = require(path.join(staticDir, 'false_colour.js'));
const definition = JSON.parse(fs.readFileSync(path.join(top, 'imaging/palettes.json'), 'utf8'));

function colourAt(palette, t) {
  const rgb = [0, 0, 0];
  palette.colourOf(t, rgb, 0);
  return rgb;
}

test('palettes.json: the viewer scale is the default, stops hit exactly, halves round up', () => {
  const list = palettes.makePalettes(definition);
  assert.deepStrictEqual(
    list.map((p) => p.name),
    ['viewer', 'iron', 'rainbow', 'grey', 'high-contrast'],
  );
  assert.deepStrictEqual(list.filter((p) => p.isDefault).map((p) => p.name), ['viewer']);
  for (const t of [0, 0.1, 0.5, 0.77, 1]) {
    assert.deepStrictEqual(colourAt(list[0], t), falseColour(5 + 45 * t), `viewer at ${t}`);
  }
  for (const p of definition.palettes.filter((d) => d.stops)) {
    const palette = list.find((q) => q.name === p.name);
    p.stops.forEach((stop, n) => {
      const next = p.stops[n + 1];
      if (!next || next.at !== stop.at) {
        assert.deepStrictEqual(colourAt(palette, stop.at), stop.rgb, `${p.name} stop ${n}`);
      }
      if (next && next.at > stop.at) {
        // A third of the way, by the file's rule in double precision.
        const t = stop.at + (next.at - stop.at) / 3;
        const f = (t - stop.at) / (next.at - stop.at);
        const third = stop.rgb.map((c, k) => Math.floor(c + (next.rgb[k] - c) * f + 0.5));
        assert.deepStrictEqual(colourAt(palette, t), third, `${p.name} after stop ${n}`);
      }
    });
    assert.deepStrictEqual(colourAt(palette, -3), p.stops[0].rgb, `${p.name} below`);
    assert.deepStrictEqual(colourAt(palette, 7), p.stops[p.stops.length - 1].rgb, `${p.name} above`);
  }
  assert.deepStrictEqual(colourAt(list.find((p) => p.name === 'grey'), 0.5), [128, 128, 128], 'halves round up');
  // A shared position is a hard edge: from it on, the later stop.
  const contrast = list.find((p) => p.name === 'high-contrast');
  assert.deepStrictEqual(colourAt(contrast, 0.2), [0, 70, 40]);
  assert.deepStrictEqual(colourAt(contrast, 0.19999), [70, 70, 255]);
});

test('palette positions: range, flat range and NaN; malformed stops are refused', () => {
  const cases = [
    [25, 20, 10, 0.5],
    [20, 20, 10, 0],
    [20.5, 20, 0, 1],
    [20, 20, 0, 0],
    [NaN, 20, 10, 0],
  ];
  for (const [celsius, low, span, t] of cases) {
    assert.strictEqual(palettes.position(celsius, low, span), t, `${celsius} on ${low}+${span}`);
  }
  const bad = [
    [{ at: 0.1, rgb: [0, 0, 0] }, { at: 1, rgb: [1, 1, 1] }],
    [{ at: 0, rgb: [0, 0, 0] }, { at: 0.6, rgb: [1, 1, 1] }, { at: 0.5, rgb: [1, 1, 1] }, { at: 1, rgb: [0, 0, 0] }],
    [{ at: 0, rgb: [0, 0, 0] }, { at: 0, rgb: [1, 1, 1] }, { at: 1, rgb: [0, 0, 0] }],
  ];
  for (const stops of bad) {
    assert.throws(() => palettes.makePalettes({ default: 'x', palettes: [{ name: 'x', stops }] }), /palette x/);
  }
});

test('interpolation: through every pixel centre, straight lines kept, Catmull-Rom between', () => {
  const { GRID_W, GRID_H } = frameMath;
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 40;
  const grid = Float32Array.from({ length: GRID_W * GRID_H }, random);
  const ramp = Float32Array.from({ length: GRID_W * GRID_H }, (_, n) => 10 + 0.5 * (n % GRID_W) - 0.25 * Math.floor(n / GRID_W));
  for (const kernel of ['bilinear', 'bicubic']) {
    // Three times the size: every third output pixel centre is a source centre.
    const out = new Float32Array(GRID_W * 3 * GRID_H * 3);
    new frameMath.Resampler(kernel, GRID_W, GRID_H, GRID_W * 3, GRID_H * 3).run(grid, out);
    for (const [c, r] of [[0, 0], [5, 9], [23, 31], [12, 0]]) {
      const at = (3 * r + 1) * GRID_W * 3 + 3 * c + 1;
      assert.ok(Math.abs(out[at] - grid[r * GRID_W + c]) < 1e-4, `${kernel} at pixel ${c},${r}`);
      assert.ok(Math.abs(frameMath.valueAt(grid, c + 0.5, r + 0.5, kernel) - grid[r * GRID_W + c]) < 1e-4);
    }
    // Off the centres, the image and the point read-out agree.
    const x = 3 * 7 + 2;
    const y = 3 * 11;
    const point = frameMath.valueAt(grid, (x + 0.5) / 3, (y + 0.5) / 3, kernel);
    assert.ok(Math.abs(out[y * GRID_W * 3 + x] - point) < 1e-3, `${kernel} image vs point`);
    // A plane stays a plane away from the edges.
    for (const [px, py] of [[3.3, 4.9], [10, 20], [17.75, 28.1]]) {
      const plane = 10 + 0.5 * (px - 0.5) - 0.25 * (py - 0.5);
      assert.ok(Math.abs(frameMath.valueAt(ramp, px, py, kernel) - plane) < 1e-4, `${kernel} plane at ${px},${py}`);
    }
  }
  const row = 9 * GRID_W;
  const [a, b, c, d] = [grid[row + 4], grid[row + 5], grid[row + 6], grid[row + 7]];
  const between = (x) => frameMath.valueAt(grid, x, 9.5, 'bicubic');
  const cubic = Math.min(Math.max((-a + 9 * b + 9 * c - d) / 16, Math.min(b, c)), Math.max(b, c));
  assert.ok(Math.abs(between(6) - cubic) < 1e-4, 'bicubic half-way, clamped to its middle pixels');
  assert.ok(Math.abs(frameMath.valueAt(grid, 6, 9.5, 'bilinear') - (b + c) / 2) < 1e-4, 'bilinear half-way');
  assert.strictEqual(frameMath.valueAt(grid, 6.9, 9.2, 'raw'), c, 'raw is the pixel itself');
});

test('bicubic never leaves the range of the 2x2 pixels around a point (no ring round a hot object)', () => {
  const { GRID_W, GRID_H } = frameMath;
  // A 80 °C block in a 21 °C room, and a single hot pixel: an unclamped
  // Catmull-Rom undershoots to about 17 °C beside them.
  const grid = new Float32Array(GRID_W * GRID_H).fill(21);
  for (let r = 10; r < 16; r++) for (let c = 8; c < 13; c++) grid[r * GRID_W + c] = 80;
  grid[25 * GRID_W + 4] = 60;
  const factor = 5;
  const out = new Float32Array(GRID_W * factor * GRID_H * factor);
  new frameMath.Resampler('bicubic', GRID_W, GRID_H, GRID_W * factor, GRID_H * factor).run(grid, out);
  const around = (gx, gy) => {
    const c0 = Math.max(0, Math.min(GRID_W - 1, Math.floor(gx - 0.5)));
    const r0 = Math.max(0, Math.min(GRID_H - 1, Math.floor(gy - 0.5)));
    const c1 = Math.min(GRID_W - 1, c0 + 1);
    const r1 = Math.min(GRID_H - 1, r0 + 1);
    const v = [grid[r0 * GRID_W + c0], grid[r0 * GRID_W + c1], grid[r1 * GRID_W + c0], grid[r1 * GRID_W + c1]];
    return [Math.min(...v), Math.max(...v)];
  };
  let worst = 0;
  for (let y = 0; y < GRID_H * factor; y++) {
    for (let x = 0; x < GRID_W * factor; x++) {
      const gx = (x + 0.5) / factor;
      const gy = (y + 0.5) / factor;
      const [low, high] = around(gx, gy);
      for (const v of [out[y * GRID_W * factor + x], frameMath.valueAt(grid, gx, gy, 'bicubic')]) {
        worst = Math.max(worst, low - v, v - high);
      }
    }
  }
  assert.ok(worst < 1e-4, `outside its neighbours by ${worst} K`);
  assert.ok(Math.min(...out) >= 21 - 1e-4, `coldest interpolated ${Math.min(...out)}`);
});

test('automatic range: the frame, widened when flat, following slowly when steady', () => {
  const range = new frameMath.AutoRange();
  assert.strictEqual(range.range(), null);
  assert.deepStrictEqual(range.update(10.5, 44.25, 0, false), { low: 10.5, span: 33.75 });
  const flat = range.update(20, 20.5, 10, false);
  assert.strictEqual(flat.span, frameMath.MIN_SPAN);
  assert.strictEqual(flat.low, 20.25 - frameMath.MIN_SPAN / 2);
  // A step from 20..30 to 30..40 with a one-second time constant.
  range.reset();
  range.update(20, 30, 1000, true);
  const afterOne = range.update(30, 40, 2000, true);
  const moved = 1 - Math.exp(-1);
  assert.ok(Math.abs(afterOne.low - (20 + 10 * moved)) < 1e-4, `low ${afterOne.low}`);
  assert.ok(Math.abs(afterOne.span - 10) < 1e-4);
  const later = range.update(30, 40, 12000, true);
  assert.ok(Math.abs(later.low - 30) < 1e-3, 'settled');
  assert.deepStrictEqual(range.update(NaN, NaN, 13000, true), later, 'a frame without readings changes nothing');
});

test('CSV numbers are the C++ library\'s to_chars text of the float', () => {
  // Printed by std::to_chars(float) with libstdc++.
  const known = [
    [20, '20'],
    [0.1, '0.1'],
    [1e-5, '1e-05'],
    [21.5, '21.5'],
    [123456789, '123456792'],
    [-3.25, '-3.25'],
    [29.999998, '29.999998'],
    [1e20, '1e+20'],
    [0.0001, '1e-04'],
    [0.001, '0.001'],
    [33.333332, '33.333332'],
    [65.4321, '65.4321'],
    [3.4e38, '3.4e+38'],
    [1.17549435e-38, '1.1754944e-38'],
    [0.00012345, '0.00012345'],
    [3e7, '3e+07'],
    [NaN, 'nan'],
  ];
  for (const [value, text] of known) {
    assert.strictEqual(frameMath.floatText(Math.fround(value)), text, `${value}`);
  }
  const frame = Float32Array.from({ length: 768 }, (_, n) => 20 + n / 7);
  frame[5] = NaN;
  const time = new Date(Date.UTC(2026, 11, 21, 1, 2, 3, 45));
  const lines = frameMath.frameCsv(frame, { seq: 77, subpage: 1, time, ambient: 30.25, cleaned: false }).split('\n');
  assert.strictEqual(lines.length, 27);
  assert.strictEqual(lines[0], '# 24 rows of 32 temperatures in degrees Celsius, sensor orientation (row 0 first)');
  const finite = [...frame].filter(Number.isFinite);
  const mean = finite.reduce((a, b) => a + b, 0) / finite.length;
  assert.strictEqual(
    lines[1],
    `# seq=77 subpage=1 time=2026-12-21T01:02:03.045Z ambient_c=30.25 min_c=20 max_c=${frameMath.floatText(frame[767])} mean_c=${mean} cleaned=false`,
  );
  assert.strictEqual(lines[2].split(',')[5], 'nan');
  assert.strictEqual(lines[3].split(',')[0], frameMath.floatText(frame[32]), 'row 1 starts at pixel 32');
  assert.strictEqual(lines[26], '');
});
