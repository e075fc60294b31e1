// The palettes of /palettes.json turned into colour functions, following the
// rules written in that file: a position t from the range, then linear
// interpolation between colour stops with halves rounded up. The viewer's
// palette is its false colour function itself.
(function (root) {
  'use strict';

  const colour = typeof module !== 'undefined' && module.exports ? require('./false_colour.js') : root.CalvendraColour;

  // Colours for the smooth display come from a table over t: its step is far
  // below one colour level of any palette (at most one level off the exact
  // colour), and a look-up costs less than the blend.
  const TABLE_SIZE = 4096;

  function clampPosition(t) {
    return t > 1 ? 1 : t > 0 ? t : 0;
  }

  // A colour function over the stops: stores r, g, b of position t at out[at..].
  function stopColourFunction(stops) {
    const at = Float64Array.from(stops, (s) => s.at);
    const rgb = stops.map((s) => s.rgb);
    const last = stops.length - 2;
    return (t, out, offset) => {
      const v = clampPosition(t);
      let i = 0;
      while (i < last && at[i + 1] <= v) {
        i++;
      }
      const fraction = (v - at[i]) / (at[i + 1] - at[i]);
      for (let k = 0; k < 3; k++) {
        out[offset + k] = Math.floor(rgb[i][k] + (rgb[i + 1][k] - rgb[i][k]) * fraction + 0.5);
      }
    };
  }

  function checkStops(name, stops) {
    const ok =
      Array.isArray(stops) &&
      stops.length >= 2 &&
      stops[0].at === 0 &&
      stops[stops.length - 1].at === 1 &&
      stops[1].at > 0 &&
      stops[stops.length - 2].at < 1 &&
      stops.every((s, n) => (n === 0 || s.at >= stops[n - 1].at) && s.rgb.length === 3);
    if (!ok) {
      throw new Error(`palette ${name}: stops must run from 0 to 1 without going back`);
    }
  }

  // The palettes of the parsed definition, in its order: [{name, label, colourOf(t, out, at)}].
  function makePalettes(definition) {
    return definition.palettes.map((p) => {
      let colourOf;
      if (p.function) {
        colourOf = colour.colourOfPosition;
      } else {
        checkStops(p.name, p.stops);
        colourOf = stopColourFunction(p.stops);
      }
      return { name: p.name, label: p.label, colourOf, isDefault: p.name === definition.default };
    });
  }

  // Position of a temperature on a range {low, span} (floats), before clamping.
  function position(celsius, low, span) {
    return colour.scalePosition(celsius, low, span);
  }

  // The palette over TABLE_SIZE positions as packed RGBA words for a
  // Uint32Array view of ImageData (little-endian byte order assumed by the
  // caller: red in the low byte).
  function colourTable(palette) {
    const words = new Uint32Array(TABLE_SIZE);
    const rgb = [0, 0, 0];
    for (let n = 0; n < TABLE_SIZE; n++) {
      palette.colourOf(n / (TABLE_SIZE - 1), rgb, 0);
      words[n] = (0xff000000 | (rgb[2] << 16) | (rgb[1] << 8) | rgb[0]) >>> 0;
    }
    return words;
  }

  const api = { makePalettes, position, clampPosition, colourTable, TABLE_SIZE };
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = api;
  } else {
    root.CalvendraPalettes = api;
  }
})(this);
