// What the kernel says about a running process: its open descriptors and its resident
// memory (Linux /proc).
import { readdirSync, readFileSync } from 'node:fs';

export function openDescriptors(pid) {
  return readdirSync(`/proc/${pid}/fd`).length;
}

export function residentKiB(pid) {
  const match = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
