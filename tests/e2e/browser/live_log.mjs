// The Event Log page: its frame shows the live tail of the event log, a line written while the
// page is open appears within a second, log lines that carry markup show as text, and the frame
// is kept scrolled to the end of its text.
// Arguments: { base, user, password, screenshot }.

import { run, args, check, equal } from './browser.mjs';

const { base, user, password, screenshot } = args();
const LIMIT_MS = 1000;

// A request whose User-Agent the server writes into its event log.
async function logged(page, agent) {
  const answer = await page.request.get(`${base}/status.xml`, { headers: { 'User-Agent': agent } });
  equal(answer.status(), 200, `status of the request that logs ${agent}`);
}

await run('live log page', async ({ page }) => {
  // The frame's answer never ends, so the page's load event never comes.
  const opened = await page.goto(`${base}/admin/log`, { waitUntil: 'domcontentloaded' });
  equal(opened.status(), 200, 'status of the page');
  equal(await page.title(), 'Quillmoor Multimedia Server - Quillmoor Administration - Log', 'title');
  const frame = await (await page.waitForSelector('#log_window')).contentFrame();
  check(frame !== null, 'the page has its log frame');
  await frame.waitForFunction(() => document.body && document.body.innerText.includes('] '),
                              null, { timeout: 10000 });

  // One event written while the page is open shows in the frame within a second.
  const marker = `<b>marker ${Date.now()}</b>`;
  await logged(page, marker);
  const sent = Date.now();
  await frame.waitForFunction((text) => document.body.innerText.includes(text), marker,
                              { timeout: LIMIT_MS, polling: 10 });
  const took = Date.now() - sent;
  check(took <= LIMIT_MS, `the new line showed after ${took} ms`);
  console.log(`the new line showed ${took} ms after its request was answered`);
  equal(await frame.evaluate(() => document.querySelectorAll('b').length), 0,
        'log lines show markup as text');
  await page.screenshot({ path: screenshot });

  // More lines than the frame can hold: the scroller keeps the end of the text in view.
  for (let i = 0; i < 40; i += 1) {
    await logged(page, `filler line ${i}`);
  }
  await page.waitForFunction(() => {
    const frameWindow = document.getElementById('log_window').contentWindow;
    const root = frameWindow.document.documentElement;
    return root.scrollHeight > frameWindow.innerHeight + 100 &&
           frameWindow.scrollY + frameWindow.innerHeight >= root.scrollHeight - 2;
  }, null, { timeout: 10000 });
  check(!(await page.content()).includes('marker '), 'the page itself carries no log line');
}, { contextOptions: { httpCredentials: { username: user, password } } });
