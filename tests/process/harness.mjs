// Starts the built executable and talks raw TCP to it.
//
// TAPEOWL_EXE names the executable (default: build/tapeowl-bluefern22 of the checkout);
// TAPEOWL_EXE_PREFIX, when set, is a command put in front of it (a memory checker, or
// an emulator for another platform's build), split at blanks.
//
// Every executable it starts to run alongside the tests leads a process group that ends
// with the test file, however that ends (see tools/lib/process-groups.mjs).
import { readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { pollUntil, spawnSyncWithin, WaitExpired, within } from '../../tools/lib/bounded-wait.mjs';
import { spawnInGroup } from '../../tools/lib/process-groups.mjs';
import { underWineTests, wineState } from '../../tools/lib/wine-state.mjs';
import { readBanner } from './printed-texts.mjs';

export { spawnInGroup };

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
// Made absolute, so that a test may run it in a working folder of its own.
export const exe = path.resolve(process.env.TAPEOWL_EXE || path.join(root, 'build', 'tapeowl-bluefern22'));
export const assetsDir = process.env.TAPEOWL_ASSETS || path.join(root, 'assets');
const prefix = (process.env.TAPEOWL_EXE_PREFIX || '').split(' ').filter(Boolean);
// The signal that stops a server under test: SIGTERM unless TAPEOWL_STOP_SIGNAL names
// another (tools/wine-tests asks for SIGINT, which Wine delivers as Ctrl-C; see there why).
export const stopSignal = process.env.TAPEOWL_STOP_SIGNAL || 'SIGTERM';

export const page = readFileSync(path.join(assetsDir, 'index.html'));
export const capture = readFileSync(path.join(assetsDir, 'screenshot.png'));

export function headFor(mediaType, length) {
  return `HTTP/1.1 200 OK\r\nContent-Type: ${mediaType}\r\nContent-Length: ${length}\r\n` +
    'Connection: close\r\n\r\n';
}
export const pageResponse = Buffer.concat([
  Buffer.from(headFor('text/html; charset=utf-8', page.length)), page]);
export const captureResponse = Buffer.concat([
  Buffer.from(headFor('image/png', capture.length)), capture]);

// The program and arguments that start the executable with args, prefix included.
export function command(args, executable = exe) {
  return prefix.length ? [prefix[0], [...prefix.slice(1), executable, ...args]] : [executable, args];
}

// Runs the executable (or options.executable, a copy of it) to its end, for at most
// boundMs: { status, stdout, stderr }.
export function run(args, { executable, boundMs = 60_000, ...options } = {}) {
  const [file, argv] = command(args, executable);
  const result = spawnSyncWithin(`${path.basename(executable ?? exe)} ${args.join(' ')}: its end`, boundMs,
    file, argv, options);
  if (result.error) throw result.error;
  return { status: result.status, stdout: result.stdout.toString(), stderr: result.stderr.toString() };
}

// Starts the executable (or options.executable) without waiting for it; with
// closedInput, with its standard input closed (through a shell that closes it and execs).
export function spawnExe(args, { executable, closedInput = false, ...options } = {}) {
  const [file, argv] = command(args, executable);
  const [start, startArgv] = closedInput ? ['/bin/sh', ['-c', 'exec "$0" "$@" <&-', file, ...argv]] : [file, argv];
  return spawnInGroup(start, startArgv, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// How a child ended, for a failure message: its status or signal, and what it wrote.
function ending(code, signal, text, label = 'its standard error') {
  const how = signal ? `signal ${signal}` : `status ${code}`;
  return `${how}; ${label}: ${text ? JSON.stringify(text) : '(nothing)'}`;
}

// How long a server may take to print its banner: a start on a busy machine, or under
// an emulator, takes seconds.
const bannerBoundMs = 30_000;

// Starts a server (--no-open --port 0 unless args say otherwise) and waits for its
// banner. Resolves to { port, banner, child, stderr(), endedEarly(), during(fn), stop() }.
//
// A server that ends by itself while tests talk to it is a fault of its own, and the
// refused or reset connection a test sees then says nothing about why. during(fn) runs
// a test's body and, when it fails and the server has ended by itself, adds the
// server's status or signal and its standard error to the failure.
export function startServer(args = ['--no-open', '--port', '0'], options = {}) {
  const started = Date.now();
  const child = spawnExe(args, options);
  let stdout = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const banner = new Promise((resolve, reject) => {
    // 'close' rather than 'exit', so that the message has all the server wrote. Under
    // Wine, a start that ends before the program runs was answered by Wine: the message
    // says how soon, and what state the Wine server was in.
    const endedBeforeBanner = (code, signal) => {
      const wine = underWineTests ? `; ${wineState(options.env ?? process.env)}` : '';
      reject(new Error(`server ended before its banner with ${ending(code, signal, stderr)}, ` +
        `${Date.now() - started} ms after its start${wine}`));
    };
    child.on('close', endedBeforeBanner);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = readBanner(stdout);
      if (!match) return;
      child.removeListener('close', endedBeforeBanner);
      let stopping = false;
      let ended = null; // { code, signal } once the process has ended
      const exited = new Promise((done) => child.once('exit', (code, signal) => {
        ended = { code, signal };
        done();
      }));
      const endedEarly = () => (ended && !stopping
        ? `the server (${args.join(' ')}) ended by itself with ${ending(ended.code, ended.signal, stderr)}`
        : null);
      resolve({
        port: match.port,
        banner: stdout,
        child,
        stderr: () => stderr,
        endedEarly,
        during: async (fn) => {
          try {
            return await fn();
          } catch (error) {
            // A refused or reset connection often comes a moment before the exit is seen.
            if (!ended) await Promise.race([exited, new Promise((r) => setTimeout(r, 2_000).unref())]);
            const why = endedEarly();
            throw why ? new Error(`${error.message}\n${why}`, { cause: error }) : error;
          }
        },
        stop: () => {
          stopping = true;
          if (ended) return Promise.resolve();
          child.kill(stopSignal);
          return exited;
        },
      });
    });
  });
  return within(`the banner of the server (${args.join(' ')})`, bannerBoundMs, banner, {
    output: () => ({ stdout, stderr }),
    onExpiry: () => child.kill('SIGKILL'),
  });
}

// Starts a server with the given args and options, runs fn(server) and stops the server.
// A failure names how the server ended if it ended by itself, and a server that ended
// by itself fails the test even when every check passed.
export async function withServer(args, options, fn) {
  const server = await startServer(args, options);
  let failure = null;
  try {
    await server.during(() => fn(server));
  } catch (error) {
    failure = error;
  }
  const why = server.endedEarly();
  await server.stop();
  if (failure) throw failure;
  if (why) throw new Error(why);
}

// Connects, sends the given pieces (a Buffer/string, or a list sent one by one with
// pauses between), half-closes when endAfter is set, and collects everything until the
// server closes. With readAfterMs, nothing is read until that long after connecting.
// Resolves to { data, closedBy: 'end' | 'error', error }.
export function exchange(port, pieces, {
  host = '127.0.0.1', pauseMs = 100, timeoutMs = 15_000, endAfter = false, readAfterMs = 0,
} = {}) {
  const list = Array.isArray(pieces) ? pieces : [pieces];
  return new Promise((resolve, reject) => {
    const chunks = [];
    const socket = net.connect({ host, port });
    const started = Date.now();
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new WaitExpired(`the server's close of a connection to port ${port}`, timeoutMs, Date.now() - started,
        null, `${Buffer.concat(chunks).length} bytes had come`));
    }, timeoutMs);
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => {
      clearTimeout(timer);
      socket.end();
      resolve({ data: Buffer.concat(chunks), closedBy: 'end' });
    });
    socket.on('error', (error) => {
      clearTimeout(timer);
      resolve({ data: Buffer.concat(chunks), closedBy: 'error', error });
    });
    socket.on('connect', async () => {
      if (readAfterMs > 0) {
        socket.pause();
        setTimeout(() => socket.resume(), readAfterMs);
      }
      for (let i = 0; i < list.length; i += 1) {
        if (i > 0) await new Promise((r) => setTimeout(r, pauseMs));
        if (list[i].length) socket.write(list[i]);
      }
      if (endAfter) socket.end();
    });
  });
}

// Whether a listener can be bound to 127.0.0.1:port right now.
function canListen(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// A loopback port that was free a moment ago, for a server that must be started on a
// known port. It lies below the system's range of ephemeral ports: a port from that range
// can be taken, before the server binds it, by the local end of any connection made
// meanwhile (on a busy machine, one of thousands a second), while below it only another
// explicit bind can take it.
export async function freePort() {
  const range = readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8');
  const firstEphemeral = Number(range.trim().split(/\s+/)[0]);
  for (;;) {
    const port = 1024 + Math.floor(Math.random() * (firstEphemeral - 1024));
    if (await canListen(port)) return port;
  }
}

// Starts the executable on a known port with options that print no banner, and polls
// until it answers. wrap, when given, turns the program and its arguments into the
// command actually run (one that closes a console stream first, say). Resolves to
// { child, response (the first one), output(), stop() }.
export async function startWithoutBanner(args, port, { wrap = (file, argv) => [file, argv], boundMs = 10_000 } = {}) {
  const [file, argv] = wrap(...command(args));
  const child = spawnInGroup(file, argv, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  let ended = null;
  child.stdout.on('data', (c) => { stdout += c; });
  child.stderr.on('data', (c) => { stderr += c; });
  // 'close', not 'exit': it comes once the streams have ended, with all the output in.
  child.once('close', (code, signal) => { ended = { code, signal }; });
  let result;
  try {
    // A refused connection comes back at once; the pause keeps the asking gentle.
    await pollUntil(`the first answer on port ${port} from ${args.join(' ')}`, boundMs, async () => {
      if (ended) return true;
      result = await exchange(port, 'GET / HTTP/1.1\r\n\r\n');
      return result.data.length > 0;
    }, { output: () => ({ stdout, stderr }), detail: () => `the last attempt: ${result?.error?.code ?? 'no error'}` });
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  if (!result?.data.length) {
    child.kill('SIGKILL');
    throw new Error(`no answer on port ${port} from ${args.join(' ')}; it ended with ` +
      `${ending(ended.code, ended.signal, stdout + stderr, 'its output')}`);
  }
  const stop = () => new Promise((done) => {
    if (ended) return done();
    child.once('close', done);
    child.kill(stopSignal);
  });
  return { child, response: result.data, output: () => stdout + stderr, stop };
}

// Resolves once a connection to host:port is refused or made: 'refused' | 'connected'.
export function tryConnect(port, host) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.on('connect', () => { socket.destroy(); resolve('connected'); });
    socket.on('error', (error) => resolve(error.code === 'ECONNREFUSED' ? 'refused' : error.code));
  });
}
