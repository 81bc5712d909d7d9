// What a run reports: each mutant's outcome on a line of its own as it is judged, and at
// the end the count of each outcome per file, with the mutants the lists left out. With
// MUTATE_EQUIVALENT_DRAFT, the survivors are written there as entries of the equivalent
// list without a reason, for the review.
import { writeFileSync } from 'node:fs';

import { formatEquivalent } from './equivalent.mjs';

const outcomes = ['caught', 'time-out', 'survived', 'reached by no test', 'unsteady', 'did not build', 'not built here', 'not run'];

// counts: { equivalent, unobservable }, as choice.mjs counts them.
export const leftOutText = (counts) => `${counts.equivalent} equivalent and ${counts.unobservable} not observable here left out`;

export function makeReport() {
  const results = [];
  const report = (mutant, outcome, detail = '') => {
    const shown = `${mutant.file}:${mutant.line} ${mutant.operator}: ${mutant.after}`;
    results.push({ mutant, outcome, detail });
    console.log(`${shown}  ->  ${outcome}${detail ? ` (${detail})` : ''}`);
  };
  // files: those mutated, in their order; started: when the mutants began to run.
  const summary = ({ files, leftOut, allLeftOut, started }) => {
    console.log('\nper file:');
    for (const file of files) {
      const own = results.filter((r) => r.mutant.file === file);
      const counts = outcomes.map((o) => [o, own.filter((r) => r.outcome === o).length]).filter(([, n]) => n > 0);
      console.log(`${file}: ${own.length} mutants${counts.length ? ': ' : ''}${counts.map(([o, n]) => `${n} ${o}`).join(', ')}; ${leftOutText(leftOut.get(file))}`);
    }
    console.log(`${results.length} mutants in ${Math.round((Date.now() - started) / 1000)} s of mutant runs; ${leftOutText(allLeftOut)}`);
    const survivors = results.filter((r) => r.outcome === 'survived' || r.outcome === 'reached by no test');
    if (process.env.MUTATE_EQUIVALENT_DRAFT) {
      writeFileSync(process.env.MUTATE_EQUIVALENT_DRAFT, survivors.map((r) => formatEquivalent(r.mutant, '')).join('\n'));
    }
  };
  return { report, summary };
}
