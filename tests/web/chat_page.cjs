// Drives examples/web in headless Chromium against a running Corvexis API.
// The page is served from a loopback port of its own, so every call to the API
// is cross-origin (the chat calls with a preflight). Prints one line per check
// and exits non-zero on the first failure.
//
// Usage: node chat_page.cjs --page DIR --api URL --unreachable URL --screenshot FILE
//        --screenshot-zoomed FILE --token-api URL --token TOKEN [--ca FILE]
// (--token-api: an API whose settings ask for the bearer token TOKEN)
// With --ca (an https API), Chromium trusts that certificate authority and no
// other: it is the only one in the certificate store of a home folder of the
// browser's own (made with NSS's certutil).
// (playwright-core is found through NODE_PATH). The slow turn's answer is
// held by the fake Ollama: after the line "holding the slow reply: release
// it" the caller releases it.
"use strict";

const childProcess = require("child_process");
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.CORVEXIS_CHROMIUM || "/usr/bin/chromium";
// Chromium stays off the network: only loopback traffic comes from the test.
const CHROMIUM_FLAGS = [
  "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
];
const STEP_TIMEOUT_MS = 10000;
const OVERALL_TIMEOUT_MS = 50000;
const STARTED = Date.now();

function options() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i + 1 < argv.length; i += 2) {
    out[argv[i].replace(/^--/, "")] = argv[i + 1];
  }
  for (const name of ["page", "api", "unreachable", "screenshot", "screenshot-zoomed", "token-api",
                      "token"]) {
    if (!out[name]) {
      throw new Error("missing --" + name);
    }
  }
  return out;
}

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
                ".css": "text/css; charset=utf-8" };

// A static server for the page's folder on 127.0.0.1, on a port of the
// system's choosing.
function servePage(dir) {
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    const file = path.join(dir, path.basename(name));
    fs.readFile(file, (error, data) => {
      if (error) {
        response.writeHead(404).end();
        return;
      }
      response.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream" });
      response.end(data);
    });
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function check(condition, what, detail) {
  if (!condition) {
    throw new Error("FAILED: " + what + (detail === undefined ? "" : ": " + JSON.stringify(detail)));
  }
  console.log("ok - " + what + " (" + (Date.now() - STARTED) + " ms)");
}

async function statusOf(page) {
  return page.locator("#api-status").evaluate((e) => ({ state: e.dataset.state, text: e.textContent }));
}

async function waitForStatus(page, state) {
  await page.waitForFunction((want) => document.getElementById("api-status").dataset.state === want,
                             state, { timeout: STEP_TIMEOUT_MS });
  return statusOf(page);
}

async function exchanges(page) {
  return page.$$eval("#conversation > li", (items) => items.map((item) => ({
    state: item.dataset.state,
    busy: item.getAttribute("aria-busy"),
    you: item.querySelector(".turn-user .text").textContent,
    label: item.querySelector(".turn-reply .who").textContent,
    reply: item.querySelector(".turn-reply .text").textContent,
    // The element names inside the reply, in document order.
    replyElements: Array.from(item.querySelectorAll(".turn-reply .text *"), (e) => e.localName),
  })));
}

// Types a message with the keyboard and sends it with Enter; returns the new
// exchange's index.
async function send(page, message) {
  const index = (await exchanges(page)).length;
  await page.focus("#message");
  await page.keyboard.type(message);
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll("#conversation > li")[n], index);
  return index;
}

// Sends a message; returns the exchange once it has left the waiting state.
async function sendAndWait(page, message) {
  const index = await send(page, message);
  await page.waitForFunction((n) => {
    return document.querySelectorAll("#conversation > li")[n].dataset.state !== "waiting";
  }, index, { timeout: STEP_TIMEOUT_MS });
  return (await exchanges(page))[index];
}

// Browser zoom: at Z % a 900 by 900 pixel window is 900 / (Z / 100) CSS
// pixels on each side, at Z / 100 device pixels per CSS pixel.
const WINDOW = 900;
async function setZoom(page, cdp, percent) {
  const side = Math.round(WINDOW * 100 / percent);
  await cdp.send("Emulation.setDeviceMetricsOverride",
                 { width: side, height: side, deviceScaleFactor: percent / 100, mobile: false });
  await page.waitForFunction((want) => window.innerWidth === want && window.innerHeight === want, side);
  // Two frames, so that the page's resize handler has run and laid out.
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
}

// The window as it is shown, in device pixels (Playwright's own screenshot
// would put back the viewport it set).
async function screenshot(cdp, file) {
  const shot = await cdp.send("Page.captureScreenshot", { format: "png" });
  fs.mkdirSync(path.dirname(path.resolve(file)), { recursive: true });
  fs.writeFileSync(file, Buffer.from(shot.data, "base64"));
}

// Where the newest exchange and the message box are in the window.
async function placement(page) {
  return page.evaluate(() => {
    const items = document.querySelectorAll("#conversation > li");
    const item = items[items.length - 1].getBoundingClientRect();
    const box = document.getElementById("composer").getBoundingClientRect();
    return { itemTop: Math.round(item.top), itemBottom: Math.round(item.bottom),
             boxTop: Math.round(box.top), boxBottom: Math.round(box.bottom),
             window: window.innerHeight };
  });
}

// The newest exchange is fully in view, above the message box, which is
// itself in view at the foot of the window.
async function checkNewestInView(page, when, zoom) {
  const where = await placement(page);
  check(where.itemTop >= 0 && where.itemBottom <= where.boxTop && where.boxTop < where.window &&
        where.boxBottom <= where.window,
        "at " + zoom + " % the newest exchange is in view above the message box " + when, where);
}

const MARKDOWN_PREFIX = "Port scanning";
const HOSTILE_REPLY = '<b id="injected">bold</b> <img src="x" onerror="window.injected = 1"> ' +
                      '[click](javascript:window.injected=2) <a href="javascript:window.injected=3">a</a>';

// A home folder whose NSS certificate store (where Chromium on Linux looks)
// trusts the authority in `caFile` for servers.
function homeTrusting(caFile) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "corvexis-chromium-home-"));
  const store = "sql:" + path.join(home, ".pki", "nssdb");
  fs.mkdirSync(path.join(home, ".pki", "nssdb"), { recursive: true });
  childProcess.execFileSync("certutil", ["-d", store, "-N", "--empty-password"]);
  childProcess.execFileSync("certutil", ["-d", store, "-A", "-t", "C,,", "-n", "corvexis test authority",
                                         "-i", caFile]);
  return home;
}

async function run(args) {
  const pageDir = path.resolve(args.page);
  const server = await servePage(pageDir);
  const pageUrl = "http://127.0.0.1:" + server.address().port + "/index.html";
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvexis-chromium-"));
  const home = args.ca ? homeTrusting(args.ca) : null;
  check(!args.ca || args.api.startsWith("https://"), "an authority is given for an https API only");
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: WINDOW, height: WINDOW },
    env: home ? { ...process.env, HOME: home } : process.env,
  });
  try {
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    let dialogs = 0;
    page.on("dialog", (dialog) => { dialogs += 1; dialog.dismiss(); });
    const cdp = await context.newCDPSession(page);

    await page.goto(pageUrl);
    check(new URL(args.api).port !== new URL(pageUrl).port, "the page and the API are on different origins");
    check(await page.inputValue("#api-address") === "http://127.0.0.1:8967",
          "the address field starts with the default address");

    // Keyboard only: the address, then the token, the check button and the
    // message box.
    await page.focus("#api-address");
    await page.fill("#api-address", args.api);
    await page.keyboard.press("Enter");
    let status = await waitForStatus(page, "up");
    check(status.text.includes("ping: ok") && status.text.includes(args.api),
          "the ping status shows the API as up", status.text);
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement.id) === "api-token",
          "Tab leads from the address field to the token field");
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement.id) === "message",
          "Tab leads from the token field past the check button to the message box");

    await page.reload();
    check(await page.inputValue("#api-address") === args.api,
          "the address is remembered across visits");
    await waitForStatus(page, "up");

    // Shift+Enter adds a line; nothing is sent.
    await page.focus("#message");
    await page.keyboard.type("first line");
    await page.keyboard.press("Shift+Enter");
    await page.keyboard.type("second line");
    check(await page.inputValue("#message") === "first line\nsecond line" &&
          (await exchanges(page)).length === 0,
          "Shift+Enter starts a new line without sending");
    await page.fill("#message", "");

    await setZoom(page, cdp, 100);
    let exchange = await sendAndWait(page, "What is an open port?");
    check(exchange.state === "answered" && exchange.you === "What is an open port?" &&
          exchange.reply.startsWith("An open port is"),
          "a message sent with Enter gets the model's reply", exchange);
    check(await page.inputValue("#message") === "", "the message box is emptied after sending");
    await checkNewestInView(page, "after a reply", 100);

    // A reply in Markdown is shown with its structure, built as DOM nodes.
    exchange = await sendAndWait(page, "Show me some Markdown.");
    const shown = await page.evaluate(() => {
      const items = document.querySelectorAll("#conversation > li");
      const reply = items[items.length - 1].querySelector(".turn-reply .text");
      const texts = (selector) => Array.from(reply.querySelectorAll(selector), (e) => e.textContent);
      return {
        heading: texts("h4"), strong: texts("strong"), em: texts("em"), code: texts(":scope p code, :scope li code"),
        items: texts("ol > li"), pre: texts("pre > code"),
        language: reply.querySelector("pre > code") && reply.querySelector("pre > code").dataset.language,
        preFont: reply.querySelector("pre") && getComputedStyle(reply.querySelector("pre")).fontFamily,
        header: texts("thead th"), cells: texts("tbody td"),
        speedAlign: reply.querySelector("tbody td:nth-child(2)") &&
                    reply.querySelector("tbody td:nth-child(2)").style.textAlign,
        links: Array.from(reply.querySelectorAll("a"), (a) => [a.getAttribute("href"), a.textContent]),
        lastParagraph: texts("p").pop(),
      };
    });
    check(exchange.state === "answered" && exchange.reply.startsWith(MARKDOWN_PREFIX) &&
          JSON.stringify(shown.heading) === '["Port scanning"]' &&
          JSON.stringify(shown.strong) === '["fastest last"]' &&
          JSON.stringify(shown.em) === '["service"]' && JSON.stringify(shown.code) === '["nmap"]' &&
          JSON.stringify(shown.items) === '["nmap for service detection","masscan","RustScan"]' &&
          JSON.stringify(shown.pre) === '["nmap -sV -p 1-1000 10.0.0.5\\necho \\"<done>\\""]' &&
          shown.language === "sh" && /mono/i.test(shown.preFont) &&
          JSON.stringify(shown.header) === '["Tool","Speed"]' &&
          JSON.stringify(shown.cells) === '["nmap","medium","masscan","fast"]' &&
          shown.speedAlign === "right",
          "a Markdown reply shows its heading, emphasis, list, code block and table", shown);
    check(JSON.stringify(shown.links) === '[["https://example.com/manual","the manual"]]' &&
          shown.lastParagraph.includes("[this](javascript:window.injected=4)"),
          "only http, https and mailto links become links; a javascript: link stays text", shown);
    await checkNewestInView(page, "after a long reply", 100);

    exchange = await sendAndWait(page, "Show me some markup.");
    check(exchange.state === "answered" && exchange.reply === HOSTILE_REPLY &&
          JSON.stringify(exchange.replyElements) === '["p"]',
          "a reply holding HTML markup and javascript: links is shown as text", exchange);
    check(await page.locator("#injected").count() === 0 &&
          await page.locator("#conversation img, #conversation a[href^='javascript']").count() === 0 &&
          await page.evaluate(() => window.injected === undefined) && dialogs === 0,
          "the markup in the reply was not run");

    // A slow turn shows the waiting state while it runs: the fake Ollama holds
    // its answer until the test driving this script releases it.
    let index = await send(page, "Take your time: list three port scanners.");
    await page.waitForFunction((n) => {
      return document.querySelectorAll("#conversation > li")[n].dataset.state === "waiting";
    }, index);
    exchange = (await exchanges(page))[index];
    check(exchange.busy === "true" && exchange.reply.startsWith("Waiting for the reply"),
          "a turn in progress is shown as waiting", exchange);
    await checkNewestInView(page, "while waiting", 100);
    await setZoom(page, cdp, 200);
    await checkNewestInView(page, "while waiting", 200);
    const box = await placement(page);
    check((box.boxBottom - box.boxTop) <= box.window / 4,
          "at 200 % the message box takes at most a quarter of the window's height", box);
    console.log("holding the slow reply: release it");
    await page.waitForFunction((n) => {
      return document.querySelectorAll("#conversation > li")[n].dataset.state !== "waiting";
    }, index, { timeout: STEP_TIMEOUT_MS });
    exchange = (await exchanges(page))[index];
    check(exchange.state === "answered" && exchange.busy === "false" && exchange.reply.includes("nmap") &&
          exchange.replyElements.filter((name) => name === "li").length === 3,
          "the waiting turn ends with its reply, its list shown as one", exchange);
    await checkNewestInView(page, "after a reply", 200);

    exchange = await sendAndWait(page, "Please fail this turn.");
    check(exchange.state === "failed" && exchange.label.includes("Failed") &&
          exchange.reply.startsWith("Error: Agent execution failed: LLM error: HTTP Error: " +
                                    "HTTP status server error (500 Internal Server Error)"),
          "an \"Error: \" reply is shown as a failure", exchange);
    await checkNewestInView(page, "after a failure", 200);
    await screenshot(cdp, args["screenshot-zoomed"]);
    console.log("ok - screenshot at 200 % saved to " + args["screenshot-zoomed"]);

    await setZoom(page, cdp, 100);
    await checkNewestInView(page, "after the zoom is reset", 100);
    exchange = await sendAndWait(page, "Please fail this turn as well.");
    check(exchange.state === "failed", "a second failure", exchange);
    await checkNewestInView(page, "after a failure", 100);
    await screenshot(cdp, args.screenshot);
    console.log("ok - screenshot at 100 % saved to " + args.screenshot);
    await cdp.send("Emulation.clearDeviceMetricsOverride");

    // Narrow windows: nothing may need horizontal scrolling.
    for (const width of [450, 320]) {
      await page.setViewportSize({ width: width, height: WINDOW });
      const overflow = await page.evaluate(() =>
        document.documentElement.scrollWidth - document.documentElement.clientWidth);
      check(overflow <= 0, "no horizontal scrolling at " + width + " CSS pixels", overflow);
    }
    await page.setViewportSize({ width: WINDOW, height: WINDOW });

    // A rejection: a message over the API's body limit (2,097,152 bytes), made
    // of three-byte characters to keep the text box's work small.
    index = (await exchanges(page)).length;
    await page.evaluate(() => {
      document.getElementById("message").value = "\u6f22".repeat(699060);
      document.getElementById("message-form").requestSubmit();
    });
    await page.waitForFunction((n) => {
      const item = document.querySelectorAll("#conversation > li")[n];
      return item && item.dataset.state !== "waiting";
    }, index);
    exchange = (await exchanges(page))[index];
    check(exchange.state === "failed" && exchange.label.startsWith("Rejected: 413") &&
          exchange.reply === "Failed to buffer the request body: length limit exceeded" &&
          exchange.you.endsWith("(699060 characters in all)"),
          "a rejection is shown with its status and text", exchange);

    // The API unreachable: the status and a sent message both say so.
    await page.fill("#api-address", args.unreachable);
    await page.focus("#api-address");
    await page.keyboard.press("Enter");
    status = await waitForStatus(page, "down");
    check(status.text.startsWith("API unreachable at " + args.unreachable), "the status shows an unreachable API", status.text);
    exchange = await sendAndWait(page, "Anyone there?");
    check(exchange.state === "failed" && exchange.label.includes("unreachable") &&
          exchange.reply.includes(args.unreachable + "/chat"),
          "a message to an unreachable API is shown as a failure", exchange);

    // The same page opened from a file.
    const local = await context.newPage();
    await local.goto("file://" + path.join(pageDir, "index.html"));
    await local.fill("#api-address", args.api);
    await local.focus("#api-address");
    await local.keyboard.press("Enter");
    await waitForStatus(local, "up");
    exchange = await sendAndWait(local, "What is an open port?");
    check(exchange.state === "answered" && exchange.reply.startsWith("An open port is"),
          "the page works when opened from a file", exchange);

    // An API that asks for a bearer token: refused without it or with another,
    // served with it; the token stays with the tab that was given it.
    const guarded = await context.newPage();
    guarded.on("pageerror", (error) => pageErrors.push(String(error)));
    await guarded.goto(pageUrl);
    await guarded.fill("#api-address", args["token-api"]);
    await guarded.focus("#api-address");
    await guarded.keyboard.press("Enter");
    status = await waitForStatus(guarded, "down");
    check(status.text.includes("asks for a token"), "without a token the status asks for one",
          status.text);
    exchange = await sendAndWait(guarded, "What is an open port?");
    check(exchange.state === "failed" && exchange.label.startsWith("Rejected: 401") &&
          exchange.reply === "Missing or wrong bearer token",
          "a message without the token is shown as refused", exchange);
    await guarded.fill("#api-token", "wrong-" + args.token);
    await guarded.focus("#api-token");
    await guarded.keyboard.press("Enter");
    status = await waitForStatus(guarded, "down");
    check(status.text.includes("refused the token"), "a wrong token is shown as refused",
          status.text);
    await guarded.fill("#api-token", args.token);
    await guarded.focus("#api-token");
    await guarded.keyboard.press("Enter");
    status = await waitForStatus(guarded, "up");
    check(status.text.includes("ping: ok"), "with the token the API is up", status.text);
    exchange = await sendAndWait(guarded, "What is an open port?");
    check(exchange.state === "answered" && exchange.reply.startsWith("An open port is"),
          "a message with the token gets the model's reply", exchange);
    const stored = await guarded.evaluate((token) => ({
      session: window.sessionStorage.getItem("corvexis.api-token") === token,
      local: Object.keys(window.localStorage).some((key) => window.localStorage.getItem(key).includes(token)),
    }), args.token);
    check(stored.session && !stored.local,
          "the token is kept in the tab's session storage, never in local storage", stored);
    await guarded.reload();
    check(await guarded.inputValue("#api-token") === args.token,
          "the token stays with the tab across a reload");
    await waitForStatus(guarded, "up");
    const other = await context.newPage();
    await other.goto(pageUrl);
    check(await other.inputValue("#api-token") === "", "another tab does not see the token");
    check(!(await guarded.content()).includes(args.token) && !(await other.content()).includes(args.token),
          "the token is not written into the page");

    check(pageErrors.length === 0, "no script errors on the page", pageErrors);
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
    if (home) {
      fs.rmSync(home, { recursive: true, force: true });
    }
  }
}

const overall = setTimeout(() => {
  console.error("FAILED: the browser test took longer than " + OVERALL_TIMEOUT_MS + " ms");
  process.exit(2);
}, OVERALL_TIMEOUT_MS);

run(options()).then(() => {
  clearTimeout(overall);
  console.log("all checks passed");
}, (error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
