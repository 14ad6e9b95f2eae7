// Drives examples/web in headless Chromium against a running Corvexis API.
// The page is served from a loopback port of its own, so every call to the API
// is cross-origin (the chat calls with a preflight). Prints one line per check
// and exits non-zero on the first failure.
//
// Usage: node chat_page.cjs --page DIR --api URL --unreachable URL --screenshot FILE
// (playwright-core is found through NODE_PATH).
"use strict";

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
  for (const name of ["page", "api", "unreachable", "screenshot"]) {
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
    replyChildren: item.querySelector(".turn-reply .text").children.length,
  })));
}

// Types a message with the keyboard and sends it with Enter; returns the
// exchange once it has left the waiting state.
async function sendAndWait(page, message) {
  const before = (await exchanges(page)).length;
  await page.focus("#message");
  await page.keyboard.type(message);
  await page.keyboard.press("Enter");
  await page.waitForFunction((n) => {
    const item = document.querySelectorAll("#conversation > li")[n];
    return item && item.dataset.state !== "waiting";
  }, before, { timeout: STEP_TIMEOUT_MS });
  return (await exchanges(page))[before];
}

async function run(args) {
  const pageDir = path.resolve(args.page);
  const server = await servePage(pageDir);
  const pageUrl = "http://127.0.0.1:" + server.address().port + "/index.html";
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "corvexis-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 900, height: 900 },
  });
  try {
    context.setDefaultTimeout(STEP_TIMEOUT_MS);
    const page = context.pages()[0] || await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    let dialogs = 0;
    page.on("dialog", (dialog) => { dialogs += 1; dialog.dismiss(); });

    await page.goto(pageUrl);
    check(new URL(args.api).port !== new URL(pageUrl).port, "the page and the API are on different origins");
    check(await page.inputValue("#api-address") === "http://127.0.0.1:8967",
          "the address field starts with the default address");

    // Keyboard only: the address, then the check button, then the message box.
    await page.focus("#api-address");
    await page.fill("#api-address", args.api);
    await page.keyboard.press("Enter");
    let status = await waitForStatus(page, "up");
    check(status.text.includes("ping: ok") && status.text.includes(args.api),
          "the ping status shows the API as up", status.text);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    check(await page.evaluate(() => document.activeElement.id) === "message",
          "Tab leads from the address field to the message box");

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

    let exchange = await sendAndWait(page, "What is an open port?");
    check(exchange.state === "answered" && exchange.you === "What is an open port?" &&
          exchange.reply.startsWith("An open port is"),
          "a message sent with Enter gets the model's reply", exchange);
    check(await page.inputValue("#message") === "", "the message box is emptied after sending");

    // A slow turn shows the waiting state while it runs.
    await page.focus("#message");
    await page.keyboard.type("Take your time: list three port scanners.");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => {
      const item = document.querySelectorAll("#conversation > li")[1];
      return item && item.dataset.state === "waiting";
    });
    exchange = (await exchanges(page))[1];
    check(exchange.busy === "true" && exchange.reply.startsWith("Waiting for the reply"),
          "a turn in progress is shown as waiting", exchange);
    await page.waitForFunction(() => document.querySelectorAll("#conversation > li")[1].dataset.state !== "waiting");
    exchange = (await exchanges(page))[1];
    check(exchange.state === "answered" && exchange.busy === "false" && exchange.reply.includes("nmap"),
          "the waiting turn ends with its reply", exchange);

    exchange = await sendAndWait(page, "Show me some markup.");
    check(exchange.state === "answered" &&
          exchange.reply === '<b id="injected">bold</b> <img src="x" onerror="window.injected = 1">' &&
          exchange.replyChildren === 0,
          "a reply holding HTML markup is shown as text", exchange);
    check(await page.locator("#injected").count() === 0 &&
          await page.evaluate(() => window.injected === undefined) && dialogs === 0,
          "the markup in the reply was not run");

    exchange = await sendAndWait(page, "Please fail this turn.");
    check(exchange.state === "failed" && exchange.label.includes("Failed") &&
          exchange.reply.startsWith("Error: Agent execution failed: LLM error: HTTP Error: " +
                                    "HTTP status server error (500 Internal Server Error)"),
          "an \"Error: \" reply is shown as a failure", exchange);

    // Zoom: at 200 % a 900-pixel window is 450 CSS pixels wide; nothing may
    // need horizontal scrolling.
    for (const width of [450, 320]) {
      await page.setViewportSize({ width: width, height: 900 });
      const overflow = await page.evaluate(() =>
        document.documentElement.scrollWidth - document.documentElement.clientWidth);
      check(overflow <= 0, "no horizontal scrolling at " + width + " CSS pixels", overflow);
    }
    // The whole conversation in one window, the message box at its foot.
    await page.setViewportSize({ width: 900, height: 900 });
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    await page.setViewportSize({ width: 900, height: Math.min(height, 3000) });
    await page.evaluate(() => window.scrollTo(0, 0));
    fs.mkdirSync(path.dirname(path.resolve(args.screenshot)), { recursive: true });
    await page.screenshot({ path: args.screenshot });
    console.log("ok - screenshot saved to " + args.screenshot);

    // A rejection: a message over the API's body limit (2,097,152 bytes), made
    // of three-byte characters to keep the text box's work small.
    await page.evaluate(() => {
      document.getElementById("message").value = "\u6f22".repeat(699060);
      document.getElementById("message-form").requestSubmit();
    });
    await page.waitForFunction(() => {
      const item = document.querySelectorAll("#conversation > li")[4];
      return item && item.dataset.state !== "waiting";
    });
    exchange = (await exchanges(page))[4];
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

    check(pageErrors.length === 0, "no script errors on the page", pageErrors);
  } finally {
    await context.close();
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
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
