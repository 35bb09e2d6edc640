// Runs an original module and its soft-float injected twin side by side and compares every
// observable result bit for bit. The "korvo_injection" imports are supplied here with exact
// IEEE 754 semantics (binary32 results rounded once through Math.fround).
//
//   node soft_float_harness.js fuzz <original.wasm> <injected.wasm> <signatures.json> [rounds]
//       calls every exported function of a generated module with a few argument sets, in order,
//       recording results, traps, calls of its logging imports and the final memory;
//   node soft_float_harness.js script <commands.json> <original dir> <injected dir>
//       runs the script's invocations on both and also checks the injected results against
//       the script's expected values.
// Exit status 0 when everything matches; otherwise the first differences are printed.

'use strict';
const fs = require('fs');
const path = require('path');

const f32buf = new Float32Array(1);
const u32of32 = new Uint32Array(f32buf.buffer);
const f64buf = new Float64Array(1);
const u64of64 = new BigUint64Array(f64buf.buffer);

function f32bits(x) { f32buf[0] = x; return u32of32[0]; }
function f32from(bits) { u32of32[0] = bits; return f32buf[0]; }
function f64bits(x) { f64buf[0] = x; return u64of64[0]; }
function f64from(bits) { u64of64[0] = bits; return f64buf[0]; }

const fround = Math.fround;

function nearest(x) {
  if (!Number.isFinite(x) || x === 0) return x;
  let r;
  if (Math.abs(x - Math.trunc(x)) === 0.5) r = 2 * Math.round(x / 2);
  else r = Math.round(x);
  if (r === 0) return x < 0 ? -0 : 0;
  return r;
}

function trap(what) { throw new WebAssembly.RuntimeError(what); }

function truncChecked(x, low, high) {
  // Valid when the truncated value lies in [low, high].
  if (Number.isNaN(x)) trap('invalid conversion to integer');
  const t = Math.trunc(x);
  if (t < low || t > high) trap('integer overflow');
  return t;
}

const softFloat = {
  _korvo_f32_add: (a, b) => fround(a + b),
  _korvo_f32_sub: (a, b) => fround(a - b),
  _korvo_f32_mul: (a, b) => fround(a * b),
  _korvo_f32_div: (a, b) => fround(a / b),
  _korvo_f32_min: (a, b) => fround(Math.min(a, b)),
  _korvo_f32_max: (a, b) => fround(Math.max(a, b)),
  _korvo_f32_ceil: (a) => fround(Math.ceil(a)),
  _korvo_f32_floor: (a) => fround(Math.floor(a)),
  _korvo_f32_trunc: (a) => fround(Math.trunc(a)),
  _korvo_f32_nearest: (a) => fround(nearest(a)),
  _korvo_f32_sqrt: (a) => fround(Math.sqrt(a)),
  _korvo_f32_eq: (a, b) => (a === b ? 1 : 0),
  _korvo_f32_ne: (a, b) => (a !== b ? 1 : 0),
  _korvo_f32_lt: (a, b) => (a < b ? 1 : 0),
  _korvo_f32_gt: (a, b) => (a > b ? 1 : 0),
  _korvo_f32_le: (a, b) => (a <= b ? 1 : 0),
  _korvo_f32_ge: (a, b) => (a >= b ? 1 : 0),
  _korvo_f64_add: (a, b) => a + b,
  _korvo_f64_sub: (a, b) => a - b,
  _korvo_f64_mul: (a, b) => a * b,
  _korvo_f64_div: (a, b) => a / b,
  _korvo_f64_min: (a, b) => Math.min(a, b),
  _korvo_f64_max: (a, b) => Math.max(a, b),
  _korvo_f64_ceil: (a) => Math.ceil(a),
  _korvo_f64_floor: (a) => Math.floor(a),
  _korvo_f64_trunc: (a) => Math.trunc(a),
  _korvo_f64_nearest: (a) => nearest(a),
  _korvo_f64_sqrt: (a) => Math.sqrt(a),
  _korvo_f64_eq: (a, b) => (a === b ? 1 : 0),
  _korvo_f64_ne: (a, b) => (a !== b ? 1 : 0),
  _korvo_f64_lt: (a, b) => (a < b ? 1 : 0),
  _korvo_f64_gt: (a, b) => (a > b ? 1 : 0),
  _korvo_f64_le: (a, b) => (a <= b ? 1 : 0),
  _korvo_f64_ge: (a, b) => (a >= b ? 1 : 0),
  _korvo_f32_trunc_i32s: (a) => truncChecked(a, -2147483648, 2147483647),
  _korvo_f32_trunc_i32u: (a) => truncChecked(a, 0, 4294967295) | 0,
  _korvo_f64_trunc_i32s: (a) => truncChecked(a, -2147483648, 2147483647),
  _korvo_f64_trunc_i32u: (a) => truncChecked(a, 0, 4294967295) | 0,
  _korvo_f32_trunc_i64s: (a) => BigInt(truncChecked(a, -9223372036854775808, 9223372036854774784)),
  _korvo_f32_trunc_i64u: (a) => BigInt.asIntN(64, BigInt(truncChecked(a, 0, 18446744073709549568))),
  _korvo_f64_trunc_i64s: (a) => BigInt(truncChecked(a, -9223372036854775808, 9223372036854774784)),
  _korvo_f64_trunc_i64u: (a) => BigInt.asIntN(64, BigInt(truncChecked(a, 0, 18446744073709549568))),
  _korvo_f64_demote: (a) => fround(a),
  _korvo_f32_promote: (a) => a,
};

// The sign operations must keep every bit of a NaN, signalling ones included, which a JS
// function cannot: the call boundary quiets them. They come from a small module that works on
// the bit patterns, called wasm to wasm.
function leb(n) { const out = []; do { let b = n & 0x7f; n >>>= 7; if (n) b |= 0x80; out.push(b); } while (n); return out; }
function signModule() {
  const allBut32 = [0x41, 0xff, 0xff, 0xff, 0xff, 0x07];
  const sign32 = [0x41, 0x80, 0x80, 0x80, 0x80, 0x78];
  const allBut64 = [0x42, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00];
  const sign64 = [0x42, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7f];
  const fns = [
    ['_korvo_f32_abs', 0, [0x20, 0, 0xbc, ...allBut32, 0x71, 0xbe]],
    ['_korvo_f32_neg', 0, [0x20, 0, 0xbc, ...sign32, 0x73, 0xbe]],
    ['_korvo_f32_copysign', 1, [0x20, 0, 0xbc, ...allBut32, 0x71, 0x20, 1, 0xbc, ...sign32, 0x71, 0x72, 0xbe]],
    ['_korvo_f64_abs', 2, [0x20, 0, 0xbd, ...allBut64, 0x83, 0xbf]],
    ['_korvo_f64_neg', 2, [0x20, 0, 0xbd, ...sign64, 0x85, 0xbf]],
    ['_korvo_f64_copysign', 3, [0x20, 0, 0xbd, ...allBut64, 0x83, 0x20, 1, 0xbd, ...sign64, 0x83, 0x84, 0xbf]],
  ];
  const section = (id, content) => [id, ...leb(content.length), ...content];
  const types = [4, 0x60, 1, 0x7d, 1, 0x7d, 0x60, 2, 0x7d, 0x7d, 1, 0x7d, 0x60, 1, 0x7c, 1, 0x7c, 0x60, 2, 0x7c, 0x7c, 1, 0x7c];
  const exports = [fns.length];
  const code = [fns.length];
  fns.forEach(([name, , body], i) => {
    exports.push(...leb(name.length), ...Buffer.from(name), 0, i);
    const content = [0, ...body, 0x0b];
    code.push(...leb(content.length), ...content);
  });
  const bytes = [0, 0x61, 0x73, 0x6d, 1, 0, 0, 0, ...section(1, types), ...section(3, [fns.length, ...fns.map((f) => f[1])]),
                 ...section(7, exports), ...section(10, code)];
  return new WebAssembly.Instance(new WebAssembly.Module(new Uint8Array(bytes)), {}).exports;
}
Object.assign(softFloat, signModule());

/// A result or argument as a comparable token: NaN whatever its payload, else exact bits.
function token(v) {
  if (v === undefined) return 'void';
  if (typeof v === 'bigint') return 'i64:' + BigInt.asUintN(64, v).toString();
  if (Number.isNaN(v)) return 'nan';
  return 'num:' + f64bits(v).toString();
}

function instantiate(bytes, trace) {
  const module = new WebAssembly.Module(bytes);
  const imports = {};
  for (const imp of WebAssembly.Module.imports(module)) {
    imports[imp.module] = imports[imp.module] || {};
    if (imp.kind !== 'function') throw new Error('unexpected import ' + imp.module + '.' + imp.name);
    if (imp.module === 'korvo_injection') {
      const fn = softFloat[imp.name];
      if (!fn) throw new Error('unknown soft-float import ' + imp.name);
      imports[imp.module][imp.name] = fn;
    } else {
      imports[imp.module][imp.name] = (...args) => { trace.push(imp.name + '(' + args.map(token).join(',') + ')'); };
    }
  }
  return new WebAssembly.Instance(module, imports);
}

// Ordinary values first, then edges: signed zeros, infinities, halves, rounding and
// truncation boundaries, the largest finite and subnormal numbers.
const argumentSamples = {
  i32: [0, 1, -7, 123456, -1, 2147483647, -2147483648, 255],
  i64: [0n, 1n, -7n, 1234567890123n, -1n, 9223372036854775807n, -9223372036854775808n, 4294967296n],
  f32: [0, 1.5, -2.25, 1e10, -0, Infinity, -2.5, 3.4028234663852886e38, 2147483520, -2147483904, 4294967040,
        1.401298464324817e-45, 0.5, -Infinity, 9223371487098961920, 16777217],
  f64: [0, 1.5, -2.25, 1e100, -0, Infinity, 2.5, -1e-310, 2147483647.9, -2147483648.9, 4294967295.5,
        -9223372036854777856, 9223372036854774784, 18446744073709549568, -0.5, 1.7976931348623157e308],
};

function runFuzz(originalPath, injectedPath, signaturesPath, roundsText) {
  const rounds = Number(roundsText || 4);
  // Parameter types of each exported function, by name.
  const signatures = JSON.parse(fs.readFileSync(signaturesPath, 'utf8'));
  const traces = [originalPath, injectedPath].map((file) => {
    const trace = [];
    let instance;
    try {
      instance = instantiate(fs.readFileSync(file), trace);
    } catch (e) {
      if (e instanceof WebAssembly.RuntimeError) return ['start trapped'];
      throw e;
    }
    for (let round = 0; round < rounds; ++round) {
      for (const [name, value] of Object.entries(instance.exports)) {
        if (typeof value !== 'function') continue;
        const args = signatures[name].map((type, i) => {
          const samples = argumentSamples[type];
          // The second parameter walks the samples at another pace, so pairs vary.
          return samples[(i === 0 ? round : round * 3 + i) % samples.length];
        });
        let result;
        try {
          result = token(value(...args));
        } catch (e) {
          if (!(e instanceof WebAssembly.RuntimeError) && !(e instanceof RangeError)) throw e;
          result = 'trap';
        }
        trace.push(name + ' -> ' + result);
      }
    }
    const memory = Object.values(instance.exports).find((v) => v instanceof WebAssembly.Memory);
    if (memory) {
      const bytes = new Uint8Array(memory.buffer);
      let hash = 2166136261;
      for (let i = 0; i < bytes.length; ++i) hash = Math.imul(hash ^ bytes[i], 16777619) >>> 0;
      trace.push('memory ' + bytes.length + ' ' + hash);
    }
    return trace;
  });
  return compareTraces(traces[0], traces[1]);
}

function compareTraces(a, b) {
  const problems = [];
  const n = Math.max(a.length, b.length);
  for (let i = 0; i < n && problems.length < 10; ++i)
    if (a[i] !== b[i]) problems.push('entry ' + i + ': original ' + a[i] + ' | injected ' + b[i]);
  return problems;
}

function argValue(arg) {
  switch (arg.type) {
    case 'i32': return Number(BigInt.asIntN(32, BigInt(arg.value)));
    case 'i64': return BigInt.asIntN(64, BigInt(arg.value));
    case 'f32': return f32from(Number(arg.value));
    case 'f64': return f64from(BigInt(arg.value));
    default: throw new Error('argument type ' + arg.type);
  }
}

function matchesExpected(result, expected) {
  if (expected.value === 'nan:canonical' || expected.value === 'nan:arithmetic') return Number.isNaN(result);
  switch (expected.type) {
    case 'i32': return BigInt.asUintN(32, BigInt(result)) === BigInt(expected.value);
    case 'i64': return BigInt.asUintN(64, result) === BigInt(expected.value);
    case 'f32': return Number.isNaN(result) ? Number.isNaN(f32from(Number(expected.value))) : f32bits(result) === Number(expected.value);
    case 'f64': return Number.isNaN(result) ? Number.isNaN(f64from(BigInt(expected.value))) : f64bits(result) === BigInt(expected.value);
    default: return false;
  }
}

function runScript(jsonPath, originalDir, injectedDir) {
  const script = JSON.parse(fs.readFileSync(jsonPath, 'utf8'));
  const problems = [];
  let current = null;
  const named = {};
  let invocations = 0;
  for (const command of script.commands) {
    if (problems.length >= 10) break;
    if (command.type === 'module') {
      const pair = [path.join(originalDir, command.filename), path.join(injectedDir, command.filename)].map(
        (file) => instantiate(fs.readFileSync(file), []));
      current = pair;
      if (command.name) named[command.name] = pair;
      continue;
    }
    if (!['assert_return', 'action', 'assert_trap'].includes(command.type)) continue;
    const action = command.action;
    if (action.type !== 'invoke') continue;
    const pair = action.module ? named[action.module] : current;
    // A NaN argument crosses the JS boundary without its payload and quiet bit, so such
    // invocations are compared on trapping only.
    const nanArgument = action.args.some((arg) =>
      (arg.type === 'f32' && Number.isNaN(f32from(Number(arg.value)))) ||
      (arg.type === 'f64' && Number.isNaN(f64from(BigInt(arg.value)))));
    const outcomes = pair.map((instance) => {
      try {
        return { value: instance.exports[action.field](...action.args.map(argValue)) };
      } catch (e) {
        if (e instanceof WebAssembly.RuntimeError) return { trap: true };
        throw e;
      }
    });
    ++invocations;
    const where = path.basename(jsonPath) + ':' + command.line + ' ' + action.field;
    const [original, injected] = outcomes;
    if (!!original.trap !== !!injected.trap) {
      problems.push(where + ': only one of them trapped');
      continue;
    }
    if (nanArgument) continue;
    if (!original.trap && token(original.value) !== token(injected.value))
      problems.push(where + ': original ' + JSON.stringify(original, (k, v) => typeof v === 'bigint' ? v.toString() : v) +
                    ' | injected ' + JSON.stringify(injected, (k, v) => typeof v === 'bigint' ? v.toString() : v));
    else if (command.type === 'assert_trap' && !injected.trap)
      problems.push(where + ': expected a trap');
    else if (command.type === 'assert_return' && command.expected.length === 1 &&
             !matchesExpected(injected.value, command.expected[0]))
      problems.push(where + ': injected result ' + token(injected.value) + ' differs from the expected ' +
                    command.expected[0].value);
  }
  if (invocations === 0) problems.push(path.basename(jsonPath) + ': nothing was invoked');
  return problems;
}

const [mode, ...args] = process.argv.slice(2);
const problems = mode === 'fuzz' ? runFuzz(...args) : runScript(...args);
for (const p of problems) console.log(p);
process.exit(problems.length ? 1 : 0);
