// The locks of tests that may not run beside each other (the load suites), across the
// jobs of a mutation run. Every survivor runs every test that reaches it, the load
// suites among them, so with one holder at a time those suites alone would set the pace
// of the whole run. Each job's tests drive a player of their own on a port of their own,
// and the machine has room for a few such suites at once: so a lock is shared by up to
// `shares` holders, and one that must be alone (a failure seen while shared, run again
// before it counts) takes it whole. A waiting sole holder keeps new sharers out, so it
// is never starved.
export function makeLocks(shares) {
  const held = new Map(); // lock → { sharers, alone, waitingAlone }
  let wake = null;
  let changed = null;
  const state = (lock) => {
    if (!held.has(lock)) held.set(lock, { sharers: 0, alone: false, waitingAlone: 0 });
    return held.get(lock);
  };
  const nextChange = () => (changed ||= new Promise((resolve) => { wake = resolve; }));
  const signal = () => {
    const resolve = wake;
    changed = null;
    wake = null;
    resolve?.();
  };
  const free = (locks, alone) => locks.every((l) => {
    const s = state(l);
    return alone ? s.sharers === 0 && !s.alone : !s.alone && s.sharers < shares && s.waitingAlone === 0;
  });

  // Runs task once the locks are had, shared or alone; what it returns.
  return async function withLocks(locks, task, { alone = false } = {}) {
    if (alone) locks.forEach((l) => state(l).waitingAlone++);
    try {
      while (!free(locks, alone)) await nextChange();
    } finally {
      if (alone) locks.forEach((l) => state(l).waitingAlone--);
    }
    locks.forEach((l) => (alone ? (state(l).alone = true) : state(l).sharers++));
    try {
      return await task();
    } finally {
      locks.forEach((l) => (alone ? (state(l).alone = false) : state(l).sharers--));
      signal();
    }
  };
}
