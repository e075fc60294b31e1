// The page's colour and caption arithmetic against the display's known values.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');

const staticDir = process.env.CALVENDRA_WEB_STATIC || path.join(__dirname, '../../../service/http/static');
const { falseColour, minMax, sensorPixelAt } = require(path.join(staticDir, 'false_colour.js'));

test('false colour matches the display at the stops, half-way points and thirds', () => {
  const cases = [
    [5, [0, 0, 0]],
    [-40, [0, 0, 0]],
    [50, [255, 255, 255]],
    [300, [255, 255, 255]],
    [12.5, [0, 0, 255]],
    [20, [0, 255, 0]],
    [27.5, [255, 255, 0]],
    [35, [255, 0, 0]],
    [42.5, [255, 0, 255]],
    [8.75, [0, 0, 127]],
    [16.25, [0, 127, 127]],
    [23.75, [127, 255, 0]],
    [46.25, [255, 127, 255]],
    [30, [255, 169, 0]],
    [25, [170, 255, 0]],
    [40, [255, 0, 170]],
    [NaN, [0, 0, 0]],
    [Infinity, [255, 255, 255]],
    [-Infinity, [0, 0, 0]],
  ];
  for (const [celsius, rgb] of cases) {
    assert.deepStrictEqual(falseColour(Math.fround(celsius)), rgb, `${celsius} °C`);
  }
});

test('captions are whole degrees truncated toward zero, NaN ignored', () => {
  const cases = [
    ['mixed', [25.9, -3.7, 20], -3, 25],
    ['all hot', [120, 150.5], 100, 150],
    ['all cold', [-5, 0], -5, 0],
    ['NaN ignored', [NaN, 21.5, NaN], 21, 21],
    ['only NaN', [NaN, NaN], 100, 0],
    ['zeros', new Array(768).fill(0), 0, 0],
    ['saturating', [Infinity, -Infinity], -2147483648, 2147483647],
  ];
  for (const [name, values, min, max] of cases) {
    assert.deepStrictEqual(minMax(Float32Array.from(values)), { min, max }, name);
  }
});

test('portrait orientation puts sensor pixel 0 at the top right', () => {
  assert.strictEqual(sensorPixelAt(23, 0), 0);
  assert.strictEqual(sensorPixelAt(23, 31), 31);
  assert.strictEqual(sensorPixelAt(0, 0), 736);
  assert.strictEqual(sensorPixelAt(0, 31), 767);
});
