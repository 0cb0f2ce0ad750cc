// The listener table's Move To: as an Administrator, one move after the other: each page says
// how many were moved and which were not, and why; the listeners not moved stay where they were,
// and the one moved plays its new mount.
// Arguments: { base, user, password, moves ([{ ticked (User-Agents), target, notice,
// screenshot (optional) }]), stay (agent -> mount it stays on), moved ([agent, mount]) }.

import { run, args, equal } from './browser.mjs';

const { base, user, password, moves, stay, moved } = args();

// The listener table's row whose User-Agent cell is `agent`.
function row(page, agent) {
  return page.locator('tr.tableViewCol').filter({
    has: page.locator('td:nth-child(4)', { hasText: agent }),
  });
}

async function move(page, agents, to) {
  await page.goto(`${base}/admin/listeners`);
  for (const agent of agents) {
    await row(page, agent).locator('input[type=checkbox]').check();
  }
  await page.selectOption('select[name="destStationId"]', { label: to });
  await Promise.all([page.waitForNavigation(), page.click('input[value="Move To:"]')]);
}

await run('each move says what it did', async ({ page }) => {
  for (const { ticked, target, notice, screenshot } of moves) {
    await move(page, ticked, target);
    equal(await page.textContent('#formNotice'), notice,
          `the page says what became of ${ticked.join(', ')} moved to ${target}`);
    if (screenshot) {
      await page.screenshot({ path: screenshot, fullPage: true });
    }
  }

  const [agent, to] = moved;
  for (let i = 0; i < 25; i += 1) {
    await page.goto(`${base}/admin/listeners`);
    if (await row(page, agent).locator('td:nth-child(2)').textContent() === to) {
      break;
    }
    await page.waitForTimeout(200);
  }
  equal(await row(page, agent).locator('td:nth-child(2)').textContent(), to, `${agent} moved`);
  for (const [other, mount] of Object.entries(stay)) {
    equal(await row(page, other).locator('td:nth-child(2)').textContent(), mount,
          `${other} stays on ${mount}`);
  }
}, { contextOptions: { httpCredentials: { username: user, password } } });
