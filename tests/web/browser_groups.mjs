// Playwright starts Chromium in a process group of its own and ends it on close; a
// close that fails or never comes must not leave it running, so every group holding
// a process started with `profile` is ended here too.
import { readFileSync, readdirSync } from 'node:fs';

const groupOf = (stat) => Number(stat.split(') ')[1].split(' ')[2]);

export function endBrowserGroups(profile) {
  const own = groupOf(readFileSync('/proc/self/stat', 'utf8'));
  const groups = new Set();
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(profile)) continue;
      groups.add(groupOf(readFileSync(`/proc/${pid}/stat`, 'utf8')));
    } catch {
      // the process ended meanwhile
    }
  }
  for (const group of groups) {
    if (group > 1 && group !== own) {
      try { process.kill(-group, 'SIGKILL'); } catch { /* already gone */ }
    }
  }
}
