// A form on another site that posts a title update to the panel, in a browser that holds the
// broadcaster's credentials, is ignored; the same post from the panel's own page is carried out.
// Arguments: { base, user, password, update (path and query of the update without the song) }.

import http from 'node:http';
import { run, args, check, equal } from './browser.mjs';

const { base, user, password, update } = args();

function foreignSite(action) {
  const server = http.createServer((request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(`<!DOCTYPE html><html><head><title>Elsewhere</title></head><body>
<form method="post" action="${action}"><input type="hidden" name="x" value="1"></form>
<script>document.forms[0].submit();</script></body></html>`);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

await run('cross-site post', async ({ page, expect }) => {
  const site = await foreignSite(`${base}${update}Cross+Site`);
  try {
    // "localhost" is another site than "127.0.0.1" for the browser.
    const foreign = `http://localhost:${site.address().port}/`;
    expect(401, '/admin/metadata');
    const answered = page.waitForResponse((r) => r.url().startsWith(base) && r.status() !== 401);
    await page.goto(foreign);
    const response = await answered;
    const headers = await response.request().allHeaders();
    equal(headers['sec-fetch-site'], 'cross-site', 'the browser tells the site');
    equal(response.request().method(), 'POST', 'method');
    // The update is ignored and the area answers as for any path: a broadcaster with one
    // mount sees that mount's page.
    equal(response.status(), 200, 'the area answers as for any path');
    await page.waitForLoadState();
    equal(await page.textContent('.tabView #selected'), 'Stats', 'the mount\'s page');
  } finally {
    site.close();
  }

  expect(401, '/admin');
  await page.goto(`${base}/admin`);
  const [own] = await Promise.all([
    page.waitForResponse((r) => r.url().includes('/admin/metadata') && r.status() !== 401),
    page.evaluate((action) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = action;
      document.body.appendChild(form);
      form.submit();
    }, `${update}Own+Page`),
  ]);
  equal((await own.request().allHeaders())['sec-fetch-site'], 'same-origin', 'own page');
  equal(own.status(), 200, 'the same post from the panel is carried out');
  check((await own.text()).includes('Metadata update successful'), 'update answer');
}, { contextOptions: { httpCredentials: { username: user, password } } });
