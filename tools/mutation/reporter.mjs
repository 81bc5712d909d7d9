// A reporter for Node's test runner that tools/mutate reads: one line per finished test,
// "mutate-test " and its JSON: the full name (the names of its suites and its own, joined
// by blanks, as --test-name-pattern matches them) and the names apart, whether it is a
// suite, and how it went. A failure's message follows, for the tool's report.
export default async function* reporter(source) {
  const stack = [];
  for await (const event of source) {
    const { type, data } = event;
    if (type === 'test:start') {
      stack.length = data.nesting;
      stack.push({ name: data.name });
      continue;
    }
    if (type !== 'test:pass' && type !== 'test:fail') continue;
    stack.length = data.nesting + 1;
    const kind = data.details?.type === 'suite' ? 'suite' : 'test';
    stack[data.nesting] = { name: data.name };
    const line = {
      name: stack.map((s) => s.name).join(' '),
      path: stack.map((s) => s.name),
      type: kind,
      ok: type === 'test:pass',
      skip: Boolean(data.skip || data.todo),
    };
    yield `mutate-test ${JSON.stringify(line)}\n`;
    if (type === 'test:fail' && kind === 'test') {
      const error = data.details?.error;
      yield `mutate-failure ${String(error?.cause?.message || error?.message || error).split('\n')[0]}\n`;
    }
  }
}
