// Headless Chromium for the panel's browser tests: Debian's system browser driven by
// playwright-core (nothing is downloaded), a fresh profile per run, every page script error and
// every failed request recorded, and a time limit on the whole run.

import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const EXECUTABLE = '/usr/bin/chromium';
const FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Runs `body(session)` against a fresh browser and fails the process on any assertion, page
// script error, failed request or time-out. session: { context, page, problems, expect(status,
// url) }. Responses of status 400 and above count as failed unless the test expects them.
export async function run(name, body, { timeoutMs = 150000, contextOptions = {} } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'quillmoor-chromium-'));
  let context;
  const timer = setTimeout(() => {
    console.error(`${name}: timed out after ${timeoutMs} ms`);
    process.exit(3);
  }, timeoutMs);
  let failed = false;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: EXECUTABLE,
      headless: true,
      args: FLAGS,
      viewport: { width: 1100, height: 700 },
      ...contextOptions,
    });
    const problems = [];
    const expected = [];
    const session = {
      context,
      problems,
      // Marks one answer of `status` for a URL containing `part` as intended.
      expect(status, part) { expected.push({ status, part }); },
      page: context.pages()[0] ?? await context.newPage(),
    };
    const watch = (page) => {
      page.on('pageerror', (error) => problems.push(`script error on ${page.url()}: ${error}`));
      page.on('requestfailed', (request) => {
        // The streams table's long poll is open all the time: leaving the page cuts it off.
        if (request.url().includes('/status.json?wfc=') &&
            request.failure()?.errorText === 'net::ERR_ABORTED') {
          return;
        }
        problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`);
      });
      page.on('response', (response) => {
        const status = response.status();
        if (status < 400) {
          return;
        }
        const at = expected.findIndex((e) => e.status === status && response.url().includes(e.part));
        if (at >= 0) {
          expected.splice(at, 1);
        } else {
          problems.push(`unexpected ${status} for ${response.url()}`);
        }
      });
    };
    context.pages().forEach(watch);
    context.on('page', watch);
    await body(session);
    if (problems.length > 0) {
      throw new Error(`problems in the browser:\n  ${problems.join('\n  ')}`);
    }
    console.log(`${name}: passed`);
  } catch (error) {
    failed = true;
    console.error(`${name}: ${error.stack ?? error}`);
  } finally {
    clearTimeout(timer);
    if (context) {
      await context.close().catch(() => {});
    }
    rmSync(profile, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

export function check(condition, message) {
  if (!condition) {
    throw new Error(`check failed: ${message}`);
  }
}

export function equal(actual, expected, message) {
  if (actual !== expected) {
    throw new Error(`${message}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}

// The texts of the cells of each row of the panel's table `id`.
export function tableCells(page, id) {
  return page.$$eval(`#${id} tr.tableViewCol`, (trs) => trs.map(
    (tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)));
}

// The arguments after the script name as one JSON object (the C++ side passes them).
export function args() {
  return JSON.parse(process.argv[2] ?? '{}');
}
