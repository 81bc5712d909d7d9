// What a release executable shows of its hardening, read from the file itself: ELF
// headers with readelf, calls with objdump's disassembly, the compiler's options from
// the debugging information, a dynamically linked build through hardening-check
// (devscripts), and a Windows executable's header and imports with its objdump.
import path from 'node:path';

import { runCommand } from './project.mjs';

function output(file, args) {
  const result = runCommand(file, args, { maxBuffer: 1 << 28 });
  if (result.status !== 0) throw new Error(`${file} ${args.join(' ')}: ${result.output}`);
  return result.output;
}

// The ELF file's type and what its program headers and dynamic section say: whether it
// asks for a loader (INTERP), the libraries it needs, a RELRO segment, immediate binding
// (BIND_NOW, or NOW among the FLAGS_1) and an executable stack.
export function elfFacts(file, readelf) {
  const text = output(readelf, ['-h', '-l', '-d', '-W', file]);
  const stack = /^\s*GNU_STACK\s.*\s(R?W?E?)\s+0x[0-9a-f]+$/m.exec(text);
  return {
    type: /^\s*Type:\s+(\S+)/m.exec(text)?.[1],
    loader: /^\s*INTERP\s/m.test(text),
    needed: [...text.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]),
    relro: /^\s*GNU_RELRO\s/m.test(text),
    bindNow: /\(FLAGS\)\s.*\bBIND_NOW\b/.test(text) || /\(FLAGS_1\)\s+Flags:.*\bNOW\b/.test(text),
    executableStack: !stack || stack[1].includes('E'),
  };
}

// Every function of the disassembly: the mnemonic of its first instruction, all its
// mnemonics, and the routines it calls or jumps to, names demangled and cut at their parameter list. A
// routine is named without its leading underscores, since a static C library gives one
// routine several such names (__snprintf_chk, ___snprintf_chk).
export function disassembledFunctions(file, objdump) {
  const functions = new Map();
  let current = null;
  for (const line of output(objdump, ['-d', '--no-show-raw-insn', '-C', file]).split('\n')) {
    const start = /^[0-9a-f]+ <([^(>]+)[^>]*>:$/.exec(line);
    if (start) {
      current = { first: null, mnemonics: new Set(), calls: new Set() };
      functions.set(start[1], current);
      continue;
    }
    const instruction = /^\s+[0-9a-f]+:\s+(\S+)/.exec(line);
    if (!instruction || !current) continue;
    current.first ??= instruction[1];
    current.mnemonics.add(instruction[1]);
    const call = /\s(?:call|callq|jmp|jmpq|bl|b)\s+[0-9a-f]+ <([^>+@]+)(?:@plt)?>$/.exec(line);
    if (call) current.calls.add(call[1].replace(/\(.*$/, '').replace(/^_+/, ''));
  }
  return functions;
}

// The glibc symbol versions a dynamically linked executable asks for (GLIBC_2.34 as
// '2.34'), oldest first.
export function glibcVersionsNeeded(file, readelf) {
  const text = output(readelf, ['--version-info', '--wide', file]);
  const versions = new Set([...text.matchAll(/\bName: GLIBC_(\d+(?:\.\d+)+)\b/g)].map((m) => m[1]));
  const parts = (v) => v.split('.').map(Number);
  return [...versions].sort((a, b) => {
    const [x, y] = [parts(a), parts(b)];
    for (let i = 0; i < Math.max(x.length, y.length); i++) {
      if ((x[i] ?? 0) !== (y[i] ?? 0)) return (x[i] ?? 0) - (y[i] ?? 0);
    }
    return 0;
  });
}

// The options each compile unit was built with, from the DW_AT_producer strings of the
// debugging information (a build with -g).
export function producers(file, readelf) {
  const text = output(readelf, ['--debug-dump=info', file]);
  return [...text.matchAll(/DW_AT_producer\s*:.*?: (GNU .*)$/gm)].map((m) => m[1].trim());
}

// hardening-check's verdict per line: { 'Stack protected': 'yes', ... }. Its exit status
// is not used: it fails for any "no", control flow included.
export function hardeningCheck(file) {
  const result = runCommand('hardening-check', [file]);
  const verdicts = {};
  for (const [, name, verdict] of result.output.matchAll(/^ (\S[^:]*): (\S+?),?(?: .*)?$/gm)) {
    verdicts[name] = verdict;
  }
  if (!Object.keys(verdicts).length) throw new Error(`hardening-check ${file}: ${result.output}`);
  return verdicts;
}

// A Windows executable's DllCharacteristics flags and imported functions per DLL. Each
// DLL's table has a heading line that names its columns after the address: binutils 2.40
// (Debian 12) prints "Hint/Ord Member-Name Bound-To", with the hint in decimal; 2.44
// (Debian 13) "Ordinal Hint Member-Name Bound-To", with "<none>" for the ordinal and the
// hint in hex. The name is read from the column its heading names.
export function peFacts(file, objdump) {
  const text = output(objdump, ['-p', file]);
  const characteristics = /^DllCharacteristics\s+[0-9a-f]+\n((?:\t+\S+\n)*)/m.exec(text);
  return {
    characteristics: characteristics ? characteristics[1].split('\n').map((s) => s.trim()).filter(Boolean) : [],
    imports: peImports(text),
  };
}

// The imported functions per DLL (lower-case) from objdump -p's text, in either layout.
export function peImports(text) {
  const imports = {};
  let names = null; // the DLL's list, once its heading line is read
  let column = -1;
  for (const line of text.split('\n')) {
    const dll = /^\tDLL Name: (\S+)$/.exec(line);
    if (dll) {
      names = imports[dll[1].toLowerCase()] = [];
      column = -1;
      continue;
    }
    if (!names) continue;
    const heading = /^\tvma:\s+(.*)$/.exec(line);
    if (heading && column < 0) {
      // The address is the rows' first field; the heading names the others.
      column = heading[1].trim().split(/\s+/).indexOf('Member-Name') + 1;
      if (column === 0) throw new Error(`${line}: no Member-Name column`);
      continue;
    }
    const row = /^\t[0-9a-f]+\s+\S/.test(line) && column > 0 ? line.trim().split(/\s+/) : null;
    if (row) {
      if (row.length > column) names.push(row[column]);
      continue;
    }
    names = null; // the table's end
  }
  return imports;
}

// The control-flow features an ELF file's GNU property note marks it with, in readelf's
// names: x86's IBT and SHSTK, 64-bit Arm's BTI, PAC (and GCS), and bits this readelf
// does not know as "<unknown: 1c>". The note may hold other properties (ISA levels)
// before or after, on lines or in lists of their own.
export function controlFlowMarking(file, readelf) {
  const text = output(readelf, ['-n', '-W', file]);
  const features = /\b(?:x86|AArch64) feature: ([^\n]*)$/m.exec(text);
  if (!features) return [];
  return features[1].split(/,\s*/).map((s) => s.trim()).filter((s) => /^(?:[A-Z0-9_]+|<unknown: [0-9a-f]+>)$/.test(s));
}

// What -fcf-protection and -mbranch-protection=standard mark each object with, and the
// line of hardening-check that reports the marking of an executable (Debian 13's prints
// both lines for every executable, Debian 12's the x86 one only).
export const controlFlowFeatures = {
  x86_64: { features: ['IBT', 'SHSTK'], verdict: 'Control flow integrity' },
  aarch64: { features: ['BTI', 'PAC'], verdict: 'Branch Protection' },
};

// Whether every start file that the compiler links into a PIE (dynamic or static) carries
// the processor's control-flow marking: the linker marks the executable only then (and
// when every other object does as well). Returns { marked, files: { name: features } }.
export function startFilesMarking(compiler, readelf, system, { static: isStatic = false } = {}) {
  const files = {};
  for (const name of [isStatic ? 'rcrt1.o' : 'Scrt1.o', 'crti.o', 'crtbeginS.o', 'crtendS.o', 'crtn.o']) {
    const found = output(compiler, [`-print-file-name=${name}`]).trim();
    if (!path.isAbsolute(found)) throw new Error(`${compiler} finds no ${name}`);
    files[name] = controlFlowMarking(found, readelf);
  }
  const wanted = controlFlowFeatures[system].features;
  return { marked: Object.values(files).every((features) => wanted.every((f) => features.includes(f))), files };
}
