// The home page's streams table kept current without a reload: a mount that an encoder starts
// gets its row, a title change shows in its row, a stream that ends loses its row, and the
// header's counts follow; a click on a play link plays the stream in the page's audio element.
// Arguments: { base, encoder: [program, ...arguments] (pushes the second mount), second: id of
// its row, update: path of a title update of mount 1 without the song, screenshot }.

import { spawn } from 'node:child_process';
import { run, args, check, equal } from './browser.mjs';

const { base, encoder, second, update, screenshot } = args();

await run('streams page', async ({ page, problems }) => {
  await page.goto(base + '/');
  const first = page.locator('#internalStation1');
  await first.waitFor();
  equal(await page.textContent('#activeSources'), '1 active source', 'active sources');
  // Anything that reloads the page loses this.
  await page.evaluate(() => { window.__samePage = true; });

  const push = spawn(encoder[0], encoder.slice(1), { stdio: 'ignore' });
  try {
    const added = page.locator(`#internalStation${second}`);
    await added.waitFor({ timeout: 20000 });
    equal(await added.locator('.streamName').textContent(), 'Second Stream', 'new row name');
    equal(await added.locator('.streamName').getAttribute('href'), `/view/${second}/`, 'link');
    equal(await added.locator('.genreBitrate').textContent(), 'Talk <b>& more</b>',
          'genre as text');
    await page.waitForFunction(() =>
      document.getElementById('activeSources').textContent == '2 active sources');
    const order = await page.$$eval('tr.tableViewCol[id^="internalStation"]', (rows) =>
      rows.map((row) => row.id));
    equal(order.join(' '), `internalStation1 internalStation${second}`, 'rows in path order');
    // The new row's link became a player control.
    equal(await added.locator('a[type]').getAttribute('href'), 'javascript:void(0)',
          'new play link');

    const answer = await fetch(`${base}${update}Changed+%3Cb%3ETitle%3C%2Fb%3E`);
    equal(answer.status, 200, 'title update');
    await page.waitForFunction(() => document.querySelector('#internalStation1 .metaSong')
      .textContent == 'Changed <b>Title</b>', null, { timeout: 10000 });
    equal(await first.locator('.metaSong b').count(), 0, 'the title is text, not markup');
    await page.screenshot({ path: screenshot });

    push.kill('SIGTERM');
    await added.waitFor({ state: 'detached', timeout: 20000 });
    equal(await page.textContent('#activeSources'), '1 active source', 'count after the end');
    check(await page.evaluate(() => window.__samePage === true), 'the page was never reloaded');
  } finally {
    push.kill('SIGKILL');
  }

  // Play in the page, then stop.
  const link = first.locator('a[type]');
  await link.click();
  await page.waitForFunction(() => {
    const audio = document.querySelector('audio');
    return audio && audio.currentTime > 1.5;
  }, null, { timeout: 20000 });
  equal(await link.locator('img').getAttribute('src'), '/images/stop.png', 'stop icon');
  const src = await page.evaluate(() => document.querySelector('audio').src);
  equal(src, `${base}/live`, 'the audio element plays the mount path');
  await link.click();
  equal(await link.locator('img').getAttribute('src'), '/images/play.png', 'play icon again');
  check(await page.evaluate(() => {
    const audio = document.querySelector('audio');
    return audio.paused && !audio.hasAttribute('src');
  }), 'stopped');
  // Leaving a stream ends its request; that is no failure.
  for (let i = problems.length - 1; i >= 0; i--) {
    if (problems[i] === `request failed: ${base}/live net::ERR_ABORTED`) {
      problems.splice(i, 1);
    }
  }
});
