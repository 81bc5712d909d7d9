// What the kernel says about a running process: its open descriptors and its resident
// memory (Linux /proc).
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';

export function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

// The open descriptors whose link names that kind ('socket', 'pipe').
function openOfKind(pid, kind) {
  return readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`).startsWith(`${kind}:`);
    } catch {
      return false; // closed while being looked at
    }
  }).length;
}

// The open descriptors that are sockets: the listener, connections, and here the pipes
// the test runner reads standard output and error from. Other descriptors, such as a pipe
// the server opens for sending and closes again after a failed send, do not count.
export const openSockets = (pid) => openOfKind(pid, 'socket');

// The ends of pipes a process holds (its standard output and error among them).
export const openPipeEnds = (pid) => openOfKind(pid, 'pipe');

// The open descriptors of the file at path (its real path, as the kernel names it).
export function openOnFile(pid, file) {
  return readdirSync(`/proc/${pid}/fd`).filter((fd) => {
    try {
      return readlinkSync(`/proc/${pid}/fd/${fd}`) === file;
    } catch {
      return false; // closed while being looked at
    }
  }).length;
}

export function residentKiB(pid) {
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
