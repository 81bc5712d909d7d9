// The Windows stage's baselines for a run (wine.mjs runs the stage): its files' times on
// the unchanged build, that their time-outs are reckoned from, found now or kept beside
// the map by an earlier run that timed the same test files. With kept times a file that
// fails a mutant is run on the unchanged build too, once, before the catch counts. Each
// scratch tree gets a Windows build of its own, and each Wine stage a prefix of its own,
// so that several mutants run at once.
import { filePasses, keepBaseline, keptBaseline, wineBaseline } from './wine.mjs';

// mapDir: the map's folder; trees: the run's scratch trees (trees.mjs).
export function wineBaselines({ mapDir, tracked, trees, say }) {
  const stageFiles = tracked.filter((f) => /^tests\/windows\/[^/]+\.test\.mjs$/.test(f) || f === 'tests/process/responder.test.mjs');
  let wine = null;
  let wineForShared = null;
  let wineForSharedMade = null;
  const wineVerdicts = new Map();
  return {
    // For the Windows files' mutants: kept, or the whole stage on tree's unchanged build.
    async forWindowsFiles(tree) {
      wine = keptBaseline(mapDir, stageFiles);
      if (wine) {
        say('baseline: the Windows stage\'s times kept from an earlier run; a file that fails a mutant is run on the unchanged build too');
      } else {
        if (!(await trees.build(tree, true))) throw new Error('the unchanged sources do not build for Windows');
        say('baseline: the Windows stage on the unchanged build, its files one by one');
        wine = await wineBaseline(tree);
        if (wine.ok) keepBaseline(mapDir, wine);
      }
      return wine;
    },
    // For a shared file's survivor, made once on first need, in the clean tree (null when
    // it cannot be had).
    forShared: () => (wineForSharedMade ||= (async () => {
      if (wine?.ok) return (wineForShared = wine);
      const kept = keptBaseline(mapDir, stageFiles);
      if (kept) return (wineForShared = kept);
      if (!(await trees.cleanWindows())) return null;
      say('baseline: the Windows stage on the unchanged build, for the shared files\' survivors');
      const found = await wineBaseline(trees.clean);
      if (found.ok) keepBaseline(mapDir, found);
      return found.ok ? (wineForShared = found) : null;
    })()),
    // Whether a test file passes on the unchanged build, found once.
    passesUnchanged: (file) => {
      if (!wineVerdicts.has(file)) {
        wineVerdicts.set(file, (async () => {
          // Without an unchanged build to check it on, the catch counts as it would have.
          if (!(await trees.cleanWindows())) {
            say(`the unchanged sources do not build for Windows here; ${file}'s catches are not checked`);
            return true;
          }
          return filePasses(trees.clean, wine ?? wineForShared, file);
        })());
      }
      return wineVerdicts.get(file);
    },
    // The times, and the files that caught each source file's mutants, for the next run's
    // order.
    keep() {
      const timed = wine ?? wineForShared;
      if (timed?.ok) keepBaseline(mapDir, timed);
    },
  };
}
