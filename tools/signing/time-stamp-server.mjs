// A time-stamping authority on 127.0.0.1 for the signing tests and tools/rehearse-signing:
// every POST body is taken as an RFC 3161 time-stamp query and answered with what
// `openssl ts -reply` makes of it, signed with the throw-away time-stamping certificate.
//
//   tools/node tools/signing/time-stamp-server.mjs CONFIG SECTION FOLDER [--silent]
//
// CONFIG is an openssl configuration whose SECTION sets up the authority (signer
// certificate and key, serial file, policy); each query is kept in FOLDER while openssl
// reads it (openssl cannot read it from the socket pair that Node gives a child for its
// standard input), and removed once answered. It prints the port it listens on, in one
// line, and serves until it is ended. With --silent it accepts connections and reads
// the queries but never answers: a server that does not answer, for the bounded wait.
import { execFile } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [config, section, folder, mode] = process.argv.slice(2);
const silent = mode === '--silent';

let count = 0;
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    if (silent) return; // held open, never answered
    const query = path.join(folder, `query-${process.pid}-${++count}.tsq`);
    writeFileSync(query, Buffer.concat(chunks));
    execFile('openssl', ['ts', '-reply', '-config', config, '-section', section, '-queryfile', query],
      { encoding: 'buffer', maxBuffer: 1 << 20 }, (error, stdout, stderr) => {
        rmSync(query, { force: true });
        if (error) {
          response.writeHead(500, { 'Content-Type': 'text/plain' });
          response.end(stderr);
          return;
        }
        response.writeHead(200, { 'Content-Type': 'application/timestamp-reply', 'Content-Length': stdout.length });
        response.end(stdout);
      });
  });
});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
