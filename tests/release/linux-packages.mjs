// The Linux packages of one release build, unpacked and checked: what they hold and
// where, the executables (stripped copies of the built ones, hardened, runnable), the
// Debian package's fields, copyright and changelog, lintian's verdict, the desktop
// entry, the icons and the manual page against --help. The processor is read from the
// executable, so that a cross build's packages are checked by the same code (emulator:
// the full path of the static user-mode emulator that runs its executables, if any;
// libraries: the folder that holds the target's loader and C library for it, which the
// Debian package's executable needs).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { describe, test } from 'node:test';
import { gunzipSync } from 'node:zlib';

import { HICOLOR_SIZES, hicolorFile, ICON_SOURCE } from '../../tools/generate/make-icon.mjs';
import { decodePng } from '../../tools/capture/png.mjs';
import { describeEmptyRoot } from './empty-root.mjs';
import {
  controlFlowFeatures, controlFlowMarking, disassembledFunctions, elfFacts, glibcVersionsNeeded, hardeningCheck,
  startFilesMarking,
} from './hardening.mjs';
import {
  buildTool, filesUnder, packageName, processorOf, root, runCommand, unpack, version, versionPattern,
} from './project.mjs';

// What both packages install for the desktop, below their prefix.
const desktopFiles = [
  `share/applications/${packageName}.desktop`,
  ...HICOLOR_SIZES.map((size) => `share/icons/hicolor/${size}x${size}/apps/${packageName}.png`),
  `share/icons/hicolor/scalable/apps/${packageName}.svg`,
  `share/man/man1/${packageName}.1.gz`,
];

// The option names with the value each takes ('' for none) as the help text's usage
// lines show them: "[--theme NAME] [--verbose|--quiet]".
// The C++ compiler a build links with, as its configure found it (a cross build's
// toolchain file names it without putting it in the cache).
function compilerOf(build) {
  const files = path.join(build, 'CMakeFiles');
  for (const version of readdirSync(files)) {
    const file = path.join(files, version, 'CMakeCXXCompiler.cmake');
    let text;
    try {
      text = readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    const found = /^set\(CMAKE_CXX_COMPILER "([^"]+)"\)$/m.exec(text);
    if (found) return found[1];
  }
  throw new Error(`${build}: no C++ compiler in CMakeFiles/*/CMakeCXXCompiler.cmake`);
}

function helpOptions(help) {
  const usage = help.split('\n').filter((line) => /^\s*(Usage:|\[)/.test(line) || /^\s+\[/.test(line)).join(' ');
  const options = {};
  for (const [, group] of usage.matchAll(/\[([^\]]+)\]/g)) {
    for (const alternative of group.split('|')) {
      const [name, value = ''] = alternative.trim().split(/\s+/);
      options[name] = value;
    }
  }
  return options;
}

// The same from the manual page's OPTIONS section: each item's first form, "--theme
// NAME" of "--theme NAME, --theme=NAME".
function manualOptions(roff) {
  const section = /^\.SH OPTIONS\n([\s\S]*?)^\.SH /m.exec(roff)[1];
  const plain = (text) => text.replace(/\\f[BIRP]/g, '').replace(/\\-/g, '-').replace(/^\.[BI]R? /, '');
  const options = {};
  for (const [, tag] of section.matchAll(/^\.TP\n(.*)$/gm)) {
    const [name, value = ''] = plain(tag).split(',')[0].trim().split(/\s+/);
    options[name] = value;
  }
  return options;
}

export function describeLinuxPackages(label, build, { emulator, libraries } = {}) {
  const run = (exe, args) => (emulator ? runCommand(emulator, ['-L', libraries, exe, ...args]) : runCommand(exe, args));
  const built = {
    tarball: path.join(build, packageName),
    deb: path.join(build, 'deb', packageName),
  };
  const tarballPattern = new RegExp(`^(${packageName}-${versionPattern}-linux-([a-z0-9_]+))\\.tar\\.gz$`);
  const debPattern = new RegExp(`^${packageName}_${versionPattern}_([a-z0-9]+)\\.deb$`);

  // Each package unpacked once, on first use: { file, folder, prefix (of its files) }.
  const unpacked = {};
  function open(kind) {
    if (unpacked[kind]) return unpacked[kind];
    const pattern = kind === 'tarball' ? tarballPattern : debPattern;
    const found = readdirSync(build).filter((name) => pattern.test(name));
    assert.equal(found.length, 1, `${pattern} in ${readdirSync(build).join(', ')}`);
    const file = path.join(build, found[0]);
    const folder = mkdtempSync(path.join(build, `unpacked-${kind}-`));
    if (kind === 'tarball') {
      unpack(file, folder);
    } else {
      const result = runCommand('dpkg-deb', ['-x', file, folder]);
      assert.equal(result.status, 0, result.output);
    }
    const top = kind === 'tarball' ? tarballPattern.exec(found[0])[1] : 'usr';
    unpacked[kind] = { file, name: found[0], folder, prefix: path.join(folder, top), top };
    return unpacked[kind];
  }

  const layouts = [
    { kind: 'tarball', name: 'the .tar.gz', own: ['README', `bin/${packageName}`, `share/doc/${packageName}/LICENSE`] },
    {
      kind: 'deb',
      name: 'the Debian package',
      own: [`bin/${packageName}`, `share/doc/${packageName}/changelog.gz`, `share/doc/${packageName}/copyright`],
    },
  ];

  describe(`${label}: the Linux packages`, () => {
    for (const layout of layouts) {
      describe(layout.name, () => {
        test('holds its files under one prefix, the executable 0755 and the rest 0644', () => {
          const { folder, top } = open(layout.kind);
          const expected = [...layout.own, ...desktopFiles].map((file) => `${top}/${file}`).sort();
          assert.deepEqual(filesUnder(folder), expected);
          for (const file of expected) {
            const mode = statSync(path.join(folder, file)).mode & 0o777;
            assert.equal(mode, file.endsWith(`bin/${packageName}`) ? 0o755 : 0o644, file);
          }
        });

        test('carries the built executable stripped of symbols and debugging information', () => {
          const exe = path.join(open(layout.kind).prefix, 'bin', packageName);
          const stripped = path.join(open(layout.kind).folder, 'built-and-stripped');
          const result = runCommand(buildTool(build, 'CMAKE_STRIP'), ['-o', stripped, built[layout.kind]]);
          assert.equal(result.status, 0, result.output);
          assert.ok(readFileSync(exe).equals(readFileSync(stripped)), 'the built executable, stripped');
          const sections = runCommand(buildTool(build, 'CMAKE_READELF'), ['-S', '-W', exe]).output;
          assert.doesNotMatch(sections, /\s\.(symtab|debug_\w+)\s/);
        });

        test('runs: --version', () => {
          const ran = run(path.join(open(layout.kind).prefix, 'bin', packageName), ['--version']);
          assert.equal(ran.status, 0, ran.output);
          assert.match(ran.output, new RegExp(`^bluefern22 ${versionPattern} .*\n$`));
        });

        test('installs the icon, from the committed drawing, in the hicolor theme', () => {
          const apps = (size) => path.join(open(layout.kind).prefix, 'share', 'icons', 'hicolor', size, 'apps');
          assert.ok(readFileSync(path.join(apps('scalable'), `${packageName}.svg`)).equals(readFileSync(ICON_SOURCE)));
          for (const size of HICOLOR_SIZES) {
            const png = readFileSync(path.join(apps(`${size}x${size}`), `${packageName}.png`));
            assert.ok(png.equals(readFileSync(hicolorFile(size))), `${size} px`);
            const { width, height, channels } = decodePng(png);
            assert.deepEqual([width, height, channels], [size, size, 4], `${size} px`);
          }
        });

        test('has a desktop entry that validates and starts the player in a terminal', () => {
          const entry = path.join(open(layout.kind).prefix, 'share', 'applications', `${packageName}.desktop`);
          const validated = runCommand('desktop-file-validate', [entry]);
          assert.deepEqual(validated, { status: 0, output: '' });
          const fields = Object.fromEntries(readFileSync(entry, 'utf8').split('\n')
            .filter((line) => line.includes('=')).map((line) => line.split(/=(.*)/s).slice(0, 2)));
          assert.deepEqual([fields.Exec, fields.Icon, fields.Terminal, fields.Type],
            [packageName, packageName, 'true', 'Application']);
        });

        if (layout.kind === 'tarball') {
          // What one reads first on unpacking it: the release, and only paths it holds.
          test('has a README at its top that names its release and only files it holds', () => {
            const { prefix } = open(layout.kind);
            const readme = readFileSync(path.join(prefix, 'README'), 'utf8');
            assert.equal(readme.split('\n')[0], `Bluefern Reels 22 Player ${version} for Linux on ${processorOf(path.join(prefix, 'bin', packageName)).system}`);
            const named = [...new Set(readme.match(/(?<![\w~/.-])(?:\.\/)?(?:bin|share)\/[\w./-]*\w\/?/g))];
            assert.ok(named.includes(`bin/${packageName}`), named.join(', '));
            assert.deepEqual(named.filter((file) => !existsSync(path.join(prefix, file))), [], 'named in the README but not in the .tar.gz');
            assert.deepEqual(readme.split('\n').filter((line) => line.length > 80), [], 'lines longer than 80 characters');
          });
        }

        test('has a manual page with every option --help names, and the themes --theme lists', () => {
          const exe = path.join(open(layout.kind).prefix, 'bin', packageName);
          const page = path.join(open(layout.kind).prefix, 'share', 'man', 'man1', `${packageName}.1.gz`);
          const roff = gunzipSync(readFileSync(page)).toString('utf8');
          assert.match(roff, new RegExp(`^\\.TH TAPEOWL-BLUEFERN22 1 \\S+ "${packageName} ${versionPattern}"`, 'm'));
          // --help describes itself in the manual page only.
          const help = run(exe, ['--help']);
          assert.equal(help.status, 0, help.output);
          assert.deepEqual(manualOptions(roff), { ...helpOptions(help.output), '--help': '' });
          const listed = run(exe, ['--theme']).output.trim().split(' ');
          const themes = /^\.SH THEMES\n([\s\S]*?)^\.SH /m.exec(roff)[1].replace(/ \(the default\)/, '')
            .replace(/\.\s*$/, '').split(/,\s*/);
          assert.deepEqual(themes, listed);
          for (const section of ['SYNOPSIS', 'DESCRIPTION', 'EXIT STATUS', 'FILES']) {
            assert.match(roff, new RegExp(`^\\.SH ${section}$`, 'm'));
          }
        });
      });
    }

    // Functions of the player's own that hold a buffer on their stack, or format into
    // one, and the checking routines they call: the stack protector's and the
    // fortified C library's.
    const checked = [
      ['program_main', 'stack_chk_fail'],
      ['program_main', 'snprintf_chk'],
      ['console_printf', 'stack_chk_fail'],
      ['console_printf', 'vfprintf_chk'],
      ['launch_browser', 'stack_chk_fail'],
    ];

    describe('the .tar.gz: the static executable', () => {
      test('is named for its processor', () => {
        assert.equal(tarballPattern.exec(open('tarball').name)[2], processorOf(built.tarball).system);
      });

      test('needs no loader and no library, and keeps PIE, RELRO and immediate binding', () => {
        assert.deepEqual(elfFacts(built.tarball, buildTool(build, 'CMAKE_READELF')), {
          type: 'DYN', loader: false, needed: [], relro: true, bindNow: true, executableStack: false,
        });
      });

      test('calls the stack check and the fortified routines from its own functions', () => {
        const functions = disassembledFunctions(built.tarball, buildTool(build, 'CMAKE_OBJDUMP'));
        for (const [fn, routine] of checked) {
          assert.ok(functions.has(fn), `no function ${fn}`);
          const { calls } = functions.get(fn);
          assert.ok(calls.has(routine), `${fn} calls ${[...calls].join(', ')}`);
        }
      });
    });

    // What control-flow protection makes of the player's functions. On x86 each starts
    // with the branch target of -fcf-protection. On 64-bit Arm -mbranch-protection makes
    // each a branch target (bti, or paciasp, which is one too) and, as these functions
    // call others, signs the return address on entry and checks it before returning.
    // The executable's own note that marks it protected needs every object linked in to
    // carry one: Debian 12's start files carry none, Debian 13's do on 64-bit Arm only
    // (see docs/security.md).
    const controlFlow = {
      x86_64: { shows: 'start with endbr64', holds: (fn) => fn.first === 'endbr64' },
      aarch64: {
        shows: 'start with bti or paciasp and check their return address with autiasp',
        holds: (fn) => ['bti', 'paciasp'].includes(fn.first) && fn.mnemonics.has('paciasp') && fn.mnemonics.has('autiasp'),
      },
    };
    test('both executables: the player\'s functions carry the control-flow protection', () => {
      for (const exe of Object.values(built)) {
        const { shows, holds } = controlFlow[processorOf(exe).system];
        const functions = disassembledFunctions(exe, buildTool(build, 'CMAKE_OBJDUMP'));
        for (const fn of new Set(checked.map(([name]) => name))) {
          assert.ok(functions.has(fn), `${exe}: no function ${fn}`);
          assert.ok(holds(functions.get(fn)), `${exe}: ${fn} should ${shows}; starts with ${functions.get(fn).first}`);
        }
      }
    });

    // The marking, where the compiler's start files carry it, must reach the executables:
    // the player's objects and the embedded assets' one carry it too. The static one also
    // takes the C library's archive, which Debian builds as its start files.
    test('both executables: marked for control flow exactly when the toolchain\'s start files are', () => {
      for (const [kind, exe] of Object.entries(built)) {
        const { system } = processorOf(exe);
        const start = startFilesMarking(compilerOf(build), buildTool(build, 'CMAKE_READELF'),
          system, { static: kind === 'tarball' });
        const features = controlFlowMarking(exe, buildTool(build, 'CMAKE_READELF'));
        const marked = controlFlowFeatures[system].features.every((f) => features.includes(f));
        assert.equal(marked, start.marked, `${exe}: marked with ${JSON.stringify(features)}; start files ${JSON.stringify(start.files)}`);
      }
    });

    describeEmptyRoot('the .tar.gz\'s executable', () => path.join(open('tarball').prefix, 'bin', packageName), { emulator });

    describe('the Debian package', () => {
      const fields = () => {
        const names = ['Package', 'Version', 'Architecture', 'Maintainer', 'Section', 'Depends'];
        const result = runCommand('dpkg-deb', ['-f', open('deb').file, ...names]);
        assert.equal(result.status, 0, result.output);
        return Object.fromEntries(result.output.trim().split('\n').map((line) => line.split(/: (.*)/s).slice(0, 2)));
      };

      test('names the package, its version, the executable\'s architecture and the C library it needs', () => {
        const { Maintainer, Depends, ...named } = fields();
        assert.deepEqual(named, {
          Package: packageName, Version: version, Architecture: processorOf(built.deb).debian, Section: 'video',
        });
        assert.equal(debPattern.exec(open('deb').name)[1], named.Architecture);
        const newest = glibcVersionsNeeded(built.deb, buildTool(build, 'CMAKE_READELF')).at(-1);
        assert.equal(Depends, `libc6 (>= ${newest})`);
        assert.match(Maintainer, new RegExp(`^${packageName} maintainers <[^\\s@<>]+@[^\\s@<>]+>$`));
      });

      // Debian's own tool, where it can read the executable: it takes the versions from
      // the installed C library's symbols file, and must agree.
      test('depends on what dpkg-shlibdeps finds for the executable', (t) => {
        if (processorOf(built.deb).node !== process.arch) {
          t.skip(`dpkg-shlibdeps looks the C library up in dpkg's database, which holds no ${processorOf(built.deb).debian} one here; ` +
            'the test above holds Depends against the executable\'s symbol versions');
          return;
        }
        const folder = mkdtempSync(path.join(build, 'shlibdeps-'));
        mkdirSync(path.join(folder, 'debian'));
        writeFileSync(path.join(folder, 'debian', 'control'), '');
        const result = runCommand('dpkg-shlibdeps', ['-O', built.deb], { cwd: folder });
        assert.equal(result.status, 0, result.output);
        assert.equal(/^shlibs:Depends=(.*)$/m.exec(result.output)?.[1], fields().Depends, result.output);
      });

      test('links the C library dynamically, hardened as hardening-check sees it', () => {
        const exe = path.join(open('deb').prefix, 'bin', packageName);
        // The loader, which libc6 holds too, is named on both: the unwinder that
        // -static-libgcc links in finds frame tables with its _dl_find_object, the static
        // C++ runtime's thread-locals take its __tls_get_addr, and on 64-bit Arm the stack
        // protector's guard, __stack_chk_guard, is the loader's.
        const needed = { x86_64: ['libc.so.6', 'ld-linux-x86-64.so.2'], aarch64: ['libc.so.6', 'ld-linux-aarch64.so.1'] };
        assert.deepEqual(elfFacts(exe, buildTool(build, 'CMAKE_READELF')).needed, needed[processorOf(exe).system]);
        const verdicts = hardeningCheck(exe);
        // Each processor's control-flow marking has a line of its own, which Debian 13's
        // hardening-check prints for every executable, Debian 12's for x86 only; it says
        // yes when the executable is marked, which the linker does where the start files
        // are (the test above). The other processor's line, where there is one, is no. The
        // stack-clash probes hardening-check finds only in large frames: unknown.
        const { system } = processorOf(exe);
        const own = controlFlowFeatures[system].verdict;
        const other = Object.values(controlFlowFeatures).find((p) => p.verdict !== own).verdict;
        const { [own]: controlFlow, [other]: otherControlFlow, ...others } = verdicts;
        if (system === 'x86_64' || controlFlow !== undefined) {
          const { marked } = startFilesMarking(compilerOf(build), buildTool(build, 'CMAKE_READELF'), system);
          assert.equal(controlFlow, marked ? 'yes' : 'no', JSON.stringify(verdicts));
        }
        assert.ok([undefined, 'no'].includes(otherControlFlow), JSON.stringify(verdicts));
        for (const [property, verdict] of Object.entries(others)) {
          assert.ok(['yes', 'unknown'].includes(verdict), `${property}: ${verdict}`);
        }
        assert.equal(others['Stack protected'], 'yes');
        assert.equal(others['Fortify Source functions'], 'yes');
        assert.equal(others['Immediate binding'], 'yes');
      });

      test('has the licence as a machine-readable copyright file, and a changelog of this version', () => {
        const doc = path.join(open('deb').prefix, 'share', 'doc', packageName);
        const copyright = readFileSync(path.join(doc, 'copyright'), 'utf8');
        const licence = readFileSync(path.join(root, 'LICENSE'), 'utf8').trim().split('\n');
        assert.match(copyright, /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\/\n/);
        assert.match(copyright, new RegExp(`\nFiles: \\*\nCopyright: ${licence[2].replace(/^Copyright \(c\) /, '')}\nLicense: Expat\n`));
        const permission = licence.slice(4).map((line) => (line ? ` ${line}` : ' .')).join('\n');
        assert.ok(copyright.endsWith(`License: Expat\n${permission}\n`), copyright);

        const changelog = gunzipSync(readFileSync(path.join(doc, 'changelog.gz'))).toString('utf8');
        assert.match(changelog, new RegExp(`^${packageName} \\(${versionPattern}\\) \\w+; urgency=\\w+\n`));
        assert.equal(/^ -- (.+?)  /m.exec(changelog)?.[1], fields().Maintainer);
      });

      test('lintian: no error, no warning', () => {
        // Lintian leaves its cache files (mldbm-elf-*) in the temporary folder: it gets one
        // of its own, removed afterwards.
        const tmp = mkdtempSync(path.join(os.tmpdir(), 'lintian-'));
        let result;
        try {
          result = runCommand('lintian', ['--info', open('deb').file], { env: { ...process.env, TMPDIR: tmp } });
        } finally {
          rmSync(tmp, { recursive: true, force: true });
        }
        const tags = result.output.split('\n').filter((line) => /^[EWIPXO]: /.test(line));
        assert.deepEqual(tags.filter((line) => /^[EW]: /.test(line)), [], result.output);
        assert.ok(result.status === 0, result.output);
      });
    });
  });
}
