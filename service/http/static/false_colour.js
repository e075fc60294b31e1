// False colour and whole-degree captions, computed exactly as on the display:
// every single-precision step is rounded with Math.fround, double steps are
// plain JavaScript numbers.
(function (root) {
  'use strict';

  // Seven stops from 5 to 50 degrees: black, blue, green, yellow, red, magenta, white.
  const STOPS = [
    [0, 0, 0], [0, 0, 1], [0, 1, 0], [1, 1, 0], [1, 0, 0], [1, 0, 1], [1, 1, 1],
  ];
  const V_MIN = 5.0;
  const V_RANGE = 45.0;
  const f = Math.fround;

  // Where a temperature lies on a scale, as the display computes it: low and
  // span are single-precision, the division double; a flat scale has only its
  // two ends and NaN is the bottom. Not yet clamped.
  function scalePosition(celsius, low, span) {
    const offset = celsius - f(low);
    let v;
    if (f(span) === 0) {
      v = offset > 0 ? 1 : 0;
    } else {
      v = offset / f(span);
    }
    return Number.isNaN(v) ? 0 : v;
  }

  // Stores the [red, green, blue] of scale position v at out[at..at+2].
  function colourOfPosition(v, out, at) {
    let idx1 = 0;
    let idx2 = 0;
    let fract = 0;
    if (!(v > 0)) {
      idx1 = idx2 = 0;
    } else if (v >= 1) {
      idx1 = idx2 = STOPS.length - 1;
    } else {
      v = v * (STOPS.length - 1);
      idx1 = Math.floor(v);
      idx2 = idx1 + 1;
      fract = f(v - idx1);
    }
    const from = STOPS[idx1];
    const to = STOPS[idx2];
    for (let k = 0; k < 3; k++) {
      const c = f(f(f(to[k] - from[k]) * fract) + from[k]);
      out[at + k] = Math.trunc(c * 255.0);
    }
  }

  // [red, green, blue], 0 to 255, for a temperature in degrees Celsius, on
  // the display's fixed 5 to 50 degree scale or another.
  function falseColour(celsius, low = V_MIN, span = V_RANGE) {
    const rgb = [0, 0, 0];
    colourOfPosition(scalePosition(celsius, low, span), rgb, 0);
    return rgb;
  }

  // A float converted to int as the board does: toward zero, saturating.
  function toInt(value) {
    if (Number.isNaN(value)) {
      return 0;
    }
    return Math.max(-2147483648, Math.min(2147483647, Math.trunc(value)));
  }

  // {min, max} in whole degrees: start at 100 and 0, single-precision tests,
  // truncation toward zero; NaN passes neither test.
  function minMax(temperatures) {
    let min = 100;
    let max = 0;
    for (let n = 0; n < temperatures.length; n++) {
      const t = temperatures[n];
      if (f(min) > t) {
        min = toInt(t);
      }
      if (t > f(max)) {
        max = toInt(t);
      }
    }
    return { min, max };
  }

  // Portrait image, 24 wide and 32 high: image column c shows sensor row
  // 23 - c and image row r shows sensor column r (pixel 0 at the top right).
  const IMAGE_WIDTH = 24;
  const IMAGE_HEIGHT = 32;
  function sensorPixelAt(column, row) {
    return (IMAGE_WIDTH - 1 - column) * 32 + row;
  }

  const api = {
    falseColour,
    scalePosition,
    colourOfPosition,
    V_MIN,
    V_RANGE,
    minMax, toInt, sensorPixelAt, IMAGE_WIDTH, IMAGE_HEIGHT };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = api;
  } else {
    root.CalvendraColour = api;
  }
})(this);
