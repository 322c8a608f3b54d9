// Headless Chromium (Debian's, driven by playwright-core) on the browser UI's page:
// it loads from the reader's web root, opens "WSKcmd", sends a K command and shows a
// REST image. Prints the page's results as JSON; exit 3 with "SKIP: ..." when Chromium
// cannot start, 1 on any other failure.
//   node web_browser_peer.js PAGE_URL
const { chromium } = require('playwright-core');

async function main() {
    const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
    let browser;
    try {
        browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
    } catch (e) {
        console.log('SKIP: Chromium cannot start: ' + String(e.message).split('\n')[0]);
        process.exit(3);
    }
    try {
        const page = await browser.newPage();
        const failed = [];
        page.on('requestfailed', (r) => failed.push(r.url()));
        await page.goto(process.argv[2], { timeout: 30000 });
        await page.waitForFunction(() => document.body.dataset.reply && document.body.dataset.image,
                                   null, { timeout: 30000 });
        const result = await page.evaluate(() => ({
            reply: document.body.dataset.reply,
            image: document.body.dataset.image,
            title: document.title,
        }));
        result.failed = failed;
        console.log(JSON.stringify(result));
        await browser.close();
        process.exit(0);
    } catch (e) {
        let state = '';
        try {
            state = JSON.stringify(await browser.contexts()[0].pages()[0].evaluate(() => ({
                reply: document.body.dataset.reply || null,
                image: document.body.dataset.image || null,
            })));
        } catch (_) {}
        console.log('FAIL: ' + e.message.split('\n')[0] + ' ' + state);
        await browser.close();
        process.exit(1);
    }
}

main();
