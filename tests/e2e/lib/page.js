// Small waiting helpers over Playwright's page (playwright-core has no expect()).
'use strict';

async function text(page, sel) {
  return (await page.locator(sel).first().textContent()) || '';
}

// Waits until the element's text equals (string) or matches (RegExp) the wanted value.
async function waitText(page, sel, want, timeout) {
  const isRe = want instanceof RegExp;
  try {
    await page.waitForFunction(([s, w, re]) => {
      const el = document.querySelector(s);
      if (!el) return false;
      const t = el.textContent || '';
      return re ? new RegExp(w.source, w.flags).test(t) : t === w;
    }, [sel, isRe ? { source: want.source, flags: want.flags } : want, isRe], { timeout: timeout || 10000 });
  } catch (e) {
    const got = await page.locator(sel).first().textContent().catch(() => '(missing)');
    throw new Error('text of ' + sel + ' never became ' + want + '; last: ' + JSON.stringify(got));
  }
}

async function waitCount(page, sel, n, timeout) {
  try {
    await page.waitForFunction(([s, k]) => document.querySelectorAll(s).length === k, [sel, n], { timeout: timeout || 10000 });
  } catch (e) {
    const got = await page.locator(sel).count();
    throw new Error('expected ' + n + ' × ' + sel + ', have ' + got);
  }
}

async function toastSeen(page, want, timeout) {
  await page.waitForFunction((w) => [...document.querySelectorAll('#toasts .toast')].some((t) => t.textContent === w), want, { timeout: timeout || 10000 })
    .catch(async () => {
      const all = await page.$$eval('#toasts .toast', (els) => els.map((e) => e.textContent));
      throw new Error('toast ' + JSON.stringify(want) + ' not shown; toasts: ' + JSON.stringify(all));
    });
}

async function rowNames(page) {
  return page.$$eval('#list .row', (rows) => rows.map((r) => r.dataset.repo));
}

async function isVisible(page, sel) { return page.locator(sel).first().isVisible(); }

// Sets the platform selection through the platform menu.
async function selectPlatforms(page, ids) {
  await page.click('#btnPlatforms');
  await page.click('[data-pquick="none"]');
  for (const id of ids) await page.check('#platformGroups input[data-pf="' + id + '"]');
  await page.keyboard.press('Escape');
}

module.exports = { text, waitText, waitCount, toastSeen, rowNames, isVisible, selectPlatforms };
