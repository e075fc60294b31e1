// Arithmetic on one frame of 768 temperatures: the portrait grid, smooth
// resampling of temperatures to the display size, the value at a point,
// extremes and region statistics, the automatic range and the CSV text.
// Everything works in caller-owned typed arrays so a frame allocates nothing.
(function (root) {
  'use strict';

  const SENSOR_ROWS = 24;
  const SENSOR_COLUMNS = 32;
  const PIXELS = SENSOR_ROWS * SENSOR_COLUMNS;
  // Portrait: image column c shows sensor row 23 - c, image row r sensor column r.
  const GRID_W = SENSOR_ROWS;
  const GRID_H = SENSOR_COLUMNS;

  function sensorPixelAt(column, row) {
    return (GRID_W - 1 - column) * SENSOR_COLUMNS + row;
  }

  // Fills grid (GRID_W x GRID_H, row-major) from the sensor's pixel order.
  function toPortrait(temperatures, grid) {
    for (let row = 0; row < GRID_H; row++) {
      for (let column = 0; column < GRID_W; column++) {
        grid[row * GRID_W + column] = temperatures[sensorPixelAt(column, row)];
      }
    }
  }

  // Kernels: taps to the left of the sample (offset of the first tap) and the
  // weights for a fraction s in [0, 1) between the two middle samples.
  const KERNELS = {
    bilinear: {
      taps: 2,
      first: 0,
      weights(s, w, at) {
        w[at] = 1 - s;
        w[at + 1] = s;
      },
    },
    // Catmull-Rom: passes through every sample, reproduces straight lines.
    bicubic: {
      taps: 4,
      first: -1,
      weights(s, w, at) {
        const s2 = s * s;
        const s3 = s2 * s;
        w[at] = (-s3 + 2 * s2 - s) / 2;
        w[at + 1] = (3 * s3 - 5 * s2 + 2) / 2;
        w[at + 2] = (-3 * s3 + 4 * s2 + s) / 2;
        w[at + 3] = (s3 - s2) / 2;
      },
    },
  };

  // The cubic is clamped to its two middle samples in each pass: a step edge
  // then has no over- or undershoot ring, and no value lies outside the 2x2
  // pixels around it (NaN passes through).
  function between(v, p, q) {
    const low = p < q ? p : q;
    const high = p < q ? q : p;
    return v < low ? low : v > high ? high : v;
  }

  function clampIndex(i, size) {
    return i < 0 ? 0 : i >= size ? size - 1 : i;
  }

  // Sample coordinate u (pixel centres at whole numbers) to tap indices and
  // weights at index[at..], weight[at..]; samples past the edge repeat it.
  function taps(kernel, u, size, index, weight, at) {
    const base = Math.floor(u);
    kernel.weights(u - base, weight, at);
    for (let k = 0; k < kernel.taps; k++) {
      index[at + k] = clampIndex(base + kernel.first + k, size);
    }
  }

  // Resamples a srcW x srcH grid to dstW x dstH: output pixel centres map
  // onto the source so both cover the same area; two separable passes with
  // the tap tables computed once per size.
  class Resampler {
    constructor(kernelName, srcW, srcH, dstW, dstH) {
      const kernel = KERNELS[kernelName];
      if (!kernel) {
        throw new Error(`unknown interpolation ${kernelName}`);
      }
      Object.assign(this, { kernel, srcW, srcH, dstW, dstH });
      const n = kernel.taps;
      this.xIndex = new Int32Array(dstW * n);
      this.xWeight = new Float32Array(dstW * n);
      this.yIndex = new Int32Array(dstH * n);
      this.yWeight = new Float32Array(dstH * n);
      for (let x = 0; x < dstW; x++) {
        taps(kernel, ((x + 0.5) * srcW) / dstW - 0.5, srcW, this.xIndex, this.xWeight, x * n);
      }
      for (let y = 0; y < dstH; y++) {
        taps(kernel, ((y + 0.5) * srcH) / dstH - 0.5, srcH, this.yIndex, this.yWeight, y * n);
      }
      this.rows = new Float32Array(srcH * dstW); // the first pass: source rows at output width
    }

    // src: srcW x srcH; dst: dstW x dstH.
    run(src, dst) {
      const { srcW, srcH, dstW, dstH, rows, xIndex, xWeight, yIndex, yWeight } = this;
      const n = this.kernel.taps;
      for (let y = 0; y < srcH; y++) {
        const line = y * srcW;
        const out = y * dstW;
        for (let x = 0, t = 0; x < dstW; x++, t += n) {
          let sum = 0;
          for (let k = 0; k < n; k++) {
            sum += src[line + xIndex[t + k]] * xWeight[t + k];
          }
          if (n === 4) {
            sum = between(sum, src[line + xIndex[t + 1]], src[line + xIndex[t + 2]]);
          }
          rows[out + x] = sum;
        }
      }
      // The second pass is where the pixels are: one row at a time with its
      // taps and weights hoisted, two or four multiply-adds per pixel.
      for (let y = 0, t = 0; y < dstH; y++, t += n) {
        const out = y * dstW;
        const a = yIndex[t] * dstW;
        const b = yIndex[t + 1] * dstW;
        const wa = yWeight[t];
        const wb = yWeight[t + 1];
        if (n === 2) {
          for (let x = 0; x < dstW; x++) {
            dst[out + x] = rows[a + x] * wa + rows[b + x] * wb;
          }
        } else {
          const c = yIndex[t + 2] * dstW;
          const d = yIndex[t + 3] * dstW;
          const wc = yWeight[t + 2];
          const wd = yWeight[t + 3];
          for (let x = 0; x < dstW; x++) {
            const p = rows[b + x];
            const q = rows[c + x];
            const v = rows[a + x] * wa + p * wb + q * wc + rows[d + x] * wd;
            dst[out + x] = p < q ? (v < p ? p : v > q ? q : v) : v < q ? q : v > p ? p : v;
          }
        }
      }
    }
  }

  const pointIndex = new Int32Array(8);
  const pointWeight = new Float64Array(8);

  // The value the smooth display shows at grid point (x, y), in grid pixels
  // from the top left corner (pixel centres at 0.5); 'raw' is the pixel itself.
  function valueAt(grid, x, y, kernelName) {
    const column = clampIndex(Math.floor(x), GRID_W);
    const row = clampIndex(Math.floor(y), GRID_H);
    const kernel = KERNELS[kernelName];
    if (!kernel) {
      return grid[row * GRID_W + column];
    }
    const n = kernel.taps;
    taps(kernel, x - 0.5, GRID_W, pointIndex, pointWeight, 0);
    taps(kernel, y - 0.5, GRID_H, pointIndex, pointWeight, n);
    let sum = 0;
    let middle0 = 0;
    let middle1 = 0;
    for (let j = 0; j < n; j++) {
      let line = 0;
      for (let k = 0; k < n; k++) {
        line += grid[pointIndex[n + j] * GRID_W + pointIndex[k]] * pointWeight[k];
      }
      if (n === 4) {
        line = between(line, grid[pointIndex[n + j] * GRID_W + pointIndex[1]], grid[pointIndex[n + j] * GRID_W + pointIndex[2]]);
        if (j === 1) middle0 = line;
        if (j === 2) middle1 = line;
      }
      sum += line * pointWeight[n + j];
    }
    return n === 4 ? between(sum, middle0, middle1) : sum;
  }

  // Minimum, maximum and mean of the finite temperatures of sensor rows
  // row0..row1 and columns column0..column1 (inclusive), with the pixels of
  // the extremes; count 0 when there are none.
  function regionStats(temperatures, row0, row1, column0, column1) {
    let min = Infinity;
    let max = -Infinity;
    let minPixel = -1;
    let maxPixel = -1;
    let sum = 0;
    let count = 0;
    for (let row = row0; row <= row1; row++) {
      for (let column = column0; column <= column1; column++) {
        const n = row * SENSOR_COLUMNS + column;
        const t = temperatures[n];
        if (!Number.isFinite(t)) {
          continue;
        }
        if (t < min) {
          min = t;
          minPixel = n;
        }
        if (t > max) {
          max = t;
          maxPixel = n;
        }
        sum += t;
        count++;
      }
    }
    return { min, max, mean: count ? sum / count : NaN, count, minPixel, maxPixel };
  }

  function frameStats(temperatures) {
    return regionStats(temperatures, 0, SENSOR_ROWS - 1, 0, SENSOR_COLUMNS - 1);
  }

  // The automatic range: the frame's minimum to maximum, never narrower than
  // MIN_SPAN (a flat scene would otherwise show its noise at full contrast),
  // optionally following the frames with a time constant so colours do not
  // flicker. Low and span are single-precision, as the colour rules ask.
  const MIN_SPAN = 2;
  const SMOOTHING_SECONDS = 1;

  function widen(low, high) {
    if (high - low >= MIN_SPAN) {
      return [low, high];
    }
    const middle = (low + high) / 2;
    return [middle - MIN_SPAN / 2, middle + MIN_SPAN / 2];
  }

  class AutoRange {
    constructor() {
      this.low = NaN;
      this.high = NaN;
      this.lastMs = 0;
    }

    reset() {
      this.low = NaN;
    }

    // Takes a frame's extremes at time nowMs; returns {low, span}.
    update(frameMin, frameMax, nowMs, smooth) {
      if (!Number.isFinite(frameMin) || !Number.isFinite(frameMax)) {
        return this.range();
      }
      const [low, high] = widen(frameMin, frameMax);
      if (!smooth || Number.isNaN(this.low)) {
        this.low = low;
        this.high = high;
      } else {
        const seconds = Math.max(0, (nowMs - this.lastMs) / 1000);
        const follow = 1 - Math.exp(-seconds / SMOOTHING_SECONDS);
        this.low += (low - this.low) * follow;
        this.high += (high - this.high) * follow;
      }
      this.lastMs = nowMs;
      return this.range();
    }

    range() {
      if (Number.isNaN(this.low)) {
        return null;
      }
      const low = Math.fround(this.low);
      return { low, span: Math.fround(Math.fround(this.high) - low) };
    }
  }

  // A float as the service's CSV writes it (C++ to_chars): the fewest
  // characters that read back as the same single-precision value, fixed or
  // exponential notation (fixed on a tie, exponent signed with at least two
  // digits), the closest such text when several; 'nan' for NaN.
  function floatText(value) {
    if (Number.isNaN(value)) {
      return 'nan';
    }
    if (!Number.isFinite(value)) {
      return value > 0 ? 'inf' : '-inf';
    }
    if (value === 0) {
      return Object.is(value, -0) ? '-0' : '0';
    }
    let digits = 1;
    while (digits < 9 && Math.fround(Number(value.toPrecision(digits))) !== value) {
      digits++;
    }
    const exponential = value.toExponential(digits - 1); // d.ddde+x
    const [mantissa, exponentText] = exponential.split('e');
    const exponent = Number(exponentText);
    const sign = exponent < 0 ? '-' : '+';
    const scientific = `${mantissa}e${sign}${String(Math.abs(exponent)).padStart(2, '0')}`;
    // Fixed notation of a whole number has as many characters whatever its
    // digits: then the exact value is the closest of the shortest.
    const fixed =
      exponent >= digits - 1 ? value.toFixed(0) : Number(exponential).toFixed(digits - 1 - exponent);
    return fixed.length <= scientific.length ? fixed : scientific;
  }

  // The service's /frame.csv layout: two comment lines (what the numbers
  // are; the frame's sequence number, sub-page, time, sensor temperature,
  // statistics and whether cleaned), then 24 lines (sensor rows) of 32 comma-separated values
  // (sensor columns). info: {seq, subpage, time (Date), ambient, cleaned}:
  // cleaned is whether these are the service's cleaned picture (its default
  // stream) or the library's own temperatures.
  function frameCsv(temperatures, info) {
    const s = frameStats(temperatures);
    const lines = [
      '# 24 rows of 32 temperatures in degrees Celsius, sensor orientation (row 0 first)',
      `# seq=${info.seq} subpage=${info.subpage} time=${info.time.toISOString()}` +
        ` ambient_c=${floatText(info.ambient === null ? NaN : Math.fround(info.ambient))}` +
        ` min_c=${floatText(s.count ? s.min : NaN)} max_c=${floatText(s.count ? s.max : NaN)}` +
        ` mean_c=${s.count ? String(s.mean) : 'nan'} cleaned=${info.cleaned !== false}`,
    ];
    const line = new Array(SENSOR_COLUMNS);
    for (let row = 0; row < SENSOR_ROWS; row++) {
      for (let column = 0; column < SENSOR_COLUMNS; column++) {
        line[column] = floatText(temperatures[row * SENSOR_COLUMNS + column]);
      }
      lines.push(line.join(','));
    }
    return lines.join('\n') + '\n';
  }

  const api = {
    SENSOR_ROWS,
    SENSOR_COLUMNS,
    PIXELS,
    GRID_W,
    GRID_H,
    KERNELS,
    sensorPixelAt,
    toPortrait,
    Resampler,
    valueAt,
    regionStats,
    frameStats,
    AutoRange,
    MIN_SPAN,
    floatText,
    frameCsv,
  };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = api;
  } else {
    root.CalvendraFrame = api;
  }
})(this);
