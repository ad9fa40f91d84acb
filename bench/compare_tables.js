// Reads OUT/{old,new}/<binary>.json (Google Benchmark, with repetitions) and prints one markdown
// table per binary: figure | old min/median | new min/median | new/old of the medians.
//   node bench/compare_tables.js OUT binary ...
'use strict';
const fs = require('fs');
const path = require('path');
const [out, ...bins] = process.argv.slice(2);

// Fields of a result that are not figures.
const notFigures = new Set(['family_index', 'per_family_instance_index', 'repetitions', 'repetition_index',
  'threads', 'iterations']);

function load(side, bin) {
  const file = path.join(out, side, bin + '.json');
  if (!fs.existsSync(file)) return null;
  try {
    // A counter divided by zero is written as a bare NaN or inf, which JSON has no word for.
    const text = fs.readFileSync(file, 'utf8').replace(/:\s*-?(nan|inf|infinity)\b/gi, ': null');
    return JSON.parse(text).benchmarks || [];
  } catch (e) {
    return null;  // a run that died mid-way leaves half a file
  }
}

// run name -> figure -> [values over repetitions]; errors kept apart.
function collect(results) {
  const figures = new Map(), errors = new Map();
  for (const r of results || []) {
    if (r.run_type === 'aggregate') continue;
    const name = r.run_name || r.name;
    if (r.error_occurred) {
      errors.set(name, r.error_message);
      continue;
    }
    if (!figures.has(name)) figures.set(name, new Map());
    const f = figures.get(name);
    for (const [k, v] of Object.entries(r)) {
      if (typeof v !== 'number' || notFigures.has(k)) continue;
      const label = k === 'real_time' || k === 'cpu_time' ? `${k} (${r.time_unit})` : k;
      if (!f.has(label)) f.set(label, []);
      f.get(label).push(v);
    }
  }
  return { figures, errors };
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b), m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const fmt = (x) => {
  const a = Math.abs(x);
  if (a === 0) return '0';
  if (a >= 1e6) return x.toExponential(3);
  if (a >= 100) return x.toFixed(0);
  if (a >= 1) return x.toFixed(2);
  return x.toPrecision(3);
};
const cell = (xs) => (xs ? `${fmt(Math.min(...xs))} / ${fmt(median(xs))}` : '—');

for (const bin of bins) {
  const oldR = load('old', bin), newR = load('new', bin);
  console.log(`\n### ${bin}`);
  if (!oldR && !newR) {
    console.log('no results on either side');
    continue;
  }
  const o = collect(oldR), n = collect(newR);
  console.log('| figure | old min / median | new min / median | new/old |');
  console.log('|---|---|---|---|');
  const names = [...new Set([...o.figures.keys(), ...n.figures.keys()])];
  for (const name of names) {
    const of = o.figures.get(name) || new Map(), nf = n.figures.get(name) || new Map();
    const labels = [...new Set([...of.keys(), ...nf.keys()])];
    for (const label of labels) {
      const ov = of.get(label), nv = nf.get(label);
      const ratio = ov && nv && median(ov) !== 0 ? (median(nv) / median(ov)).toFixed(2) : '';
      console.log(`| ${name} ${label} | ${cell(ov)} | ${cell(nv)} | ${ratio} |`);
    }
  }
  for (const [side, c] of [['old', o], ['new', n]]) {
    for (const [name, why] of c.errors) console.log(`| ${name} | ${side}: skipped (${why}) | | |`);
  }
}
