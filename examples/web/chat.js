// The Corvexis web chat: one page that talks to a running Corvexis HTTP API on
// another origin. Replies are Markdown, shown through markdown.js, which
// builds DOM nodes from a small subset of it; nothing is ever parsed as HTML.
"use strict";

(function () {
  const DEFAULT_ADDRESS = "http://127.0.0.1:8967";
  const STORAGE_KEY = "corvexis.api-address";
  // The token is kept in the tab's session storage only: it is gone when the
  // tab closes, and other tabs and later visits never see it.
  const TOKEN_KEY = "corvexis.api-token";
  const FAILURE_PREFIX = "Error: ";
  // Longer messages are sent whole but shown shortened in the conversation.
  const SHOWN_MESSAGE_LENGTH = 4000;

  const apiForm = document.getElementById("api-form");
  const addressInput = document.getElementById("api-address");
  const tokenInput = document.getElementById("api-token");
  const apiStatus = document.getElementById("api-status");
  const messageForm = document.getElementById("message-form");
  const messageInput = document.getElementById("message");
  const conversation = document.getElementById("conversation");
  const emptyNote = document.getElementById("empty-note");
  const composer = document.getElementById("composer");
  // Room left between the newest exchange and the message box, in pixels.
  const REVEAL_MARGIN = 8;

  // Local storage may be unavailable (private windows, some file:// set-ups):
  // the page then simply forgets the address.
  function loadAddress() {
    try {
      return window.localStorage.getItem(STORAGE_KEY) || DEFAULT_ADDRESS;
    } catch (e) {
      return DEFAULT_ADDRESS;
    }
  }
  function saveAddress(address) {
    try {
      window.localStorage.setItem(STORAGE_KEY, address);
    } catch (e) {
      // Nothing to do: the address stays for this visit only.
    }
  }

  function loadToken() {
    try {
      return window.sessionStorage.getItem(TOKEN_KEY) || "";
    } catch (e) {
      return "";
    }
  }
  function saveToken(token) {
    try {
      if (token) {
        window.sessionStorage.setItem(TOKEN_KEY, token);
      } else {
        window.sessionStorage.removeItem(TOKEN_KEY);
      }
    } catch (e) {
      // Nothing to do: the token stays in the field for as long as the page.
    }
  }

  // The request headers with the token's "authorization", when one is given.
  function withToken(headers) {
    const token = tokenInput.value.trim();
    if (token) {
      headers.authorization = "Bearer " + token;
    }
    return headers;
  }

  // The address as typed, without surrounding blanks and trailing slashes, so
  // that "/chat" can be appended.
  function baseAddress() {
    return addressInput.value.trim().replace(/\/+$/, "");
  }

  function setStatus(state, text) {
    apiStatus.dataset.state = state;
    apiStatus.textContent = text;
  }

  let pingSerial = 0;
  async function ping() {
    const serial = ++pingSerial;
    const base = baseAddress();
    setStatus("checking", "Checking " + base + " …");
    let text;
    let state;
    try {
      const response = await fetch(base + "/ping", { cache: "no-store", headers: withToken({}) });
      const body = await response.text();
      let status = null;
      try {
        status = JSON.parse(body).status;
      } catch (e) {
        status = null;
      }
      if (response.ok && status === "ok") {
        state = "up";
        text = "API is up at " + base + " (ping: ok)";
      } else if (response.status === 401) {
        state = "down";
        text = "API at " + base + (tokenInput.value.trim()
            ? " refused the token: check the token field"
            : " asks for a token: enter it in the token field");
      } else {
        state = "down";
        text = "Unexpected ping answer from " + base + ": " + describeStatus(response) +
               (body ? " " + body : "");
      }
    } catch (e) {
      state = "down";
      text = "API unreachable at " + base + " (" + networkReason(e) + ")";
    }
    // A later check wins over an earlier one that finished after it.
    if (serial === pingSerial) {
      setStatus(state, text);
    }
  }

  function describeStatus(response) {
    return String(response.status) + (response.statusText ? " " + response.statusText : "");
  }

  function networkReason(error) {
    if (error instanceof TypeError) {
      return "no answer: is Corvexis running with its API switched on?";
    }
    return String(error && error.message ? error.message : error);
  }

  // The message box stays at the foot of the window (when there is room for it
  // to: see style.css), over the end of the conversation. Scrolls so that the
  // exchange is fully in view above it, or, when it is taller than the room
  // there is, so that its beginning is at the top of the window.
  function reveal(item) {
    const box = composer.getBoundingClientRect();
    const bottom = Math.min(window.innerHeight, box.top) - REVEAL_MARGIN;
    const rect = item.getBoundingClientRect();
    if (rect.height > bottom - REVEAL_MARGIN || rect.top < REVEAL_MARGIN) {
      window.scrollBy(0, rect.top - REVEAL_MARGIN);
    } else if (rect.bottom > bottom) {
      window.scrollBy(0, rect.bottom - bottom);
    }
  }

  // Whether the newest exchange is in view above the message box; then a
  // change of the window's size (a zoom, for instance) keeps it there.
  function newestInView() {
    const item = conversation.lastElementChild;
    if (!item) {
      return false;
    }
    const rect = item.getBoundingClientRect();
    const bottom = Math.min(window.innerHeight, composer.getBoundingClientRect().top);
    return rect.top >= 0 && rect.bottom <= bottom;
  }
  let followNewest = true;
  window.addEventListener("scroll", function () {
    followNewest = newestInView();
  }, { passive: true });
  window.addEventListener("resize", function () {
    if (followNewest && conversation.lastElementChild) {
      reveal(conversation.lastElementChild);
    }
  });

  // One exchange in the list: the user's message and the state of its reply.
  function addExchange(message) {
    emptyNote.hidden = true;
    const item = document.createElement("li");
    item.className = "exchange";

    const you = document.createElement("div");
    you.className = "turn turn-user";
    const youLabel = document.createElement("p");
    youLabel.className = "who";
    youLabel.textContent = "You";
    const youText = document.createElement("p");
    youText.className = "text";
    youText.textContent = message.length > SHOWN_MESSAGE_LENGTH
        ? message.slice(0, SHOWN_MESSAGE_LENGTH) + "… (" + message.length + " characters in all)"
        : message;
    you.append(youLabel, youText);

    const reply = document.createElement("div");
    reply.className = "turn turn-reply";
    const replyLabel = document.createElement("p");
    replyLabel.className = "who";
    const replyText = document.createElement("div");
    replyText.className = "text";
    reply.append(replyLabel, replyText);

    item.append(you, reply);
    conversation.append(item);

    // A model's reply is shown as Markdown; failures and the waiting note as
    // the plain text they are.
    function show(state, label, text) {
      item.dataset.state = state;
      item.setAttribute("aria-busy", state === "waiting" ? "true" : "false");
      replyLabel.textContent = label;
      if (state === "answered") {
        replyText.classList.add("markdown");
        replyText.replaceChildren(window.CorvexisMarkdown.render(text));
      } else {
        replyText.classList.remove("markdown");
        replyText.textContent = text;
      }
      if (item === conversation.lastElementChild) {
        followNewest = true;
        reveal(item);
      }
    }
    // The seconds count is for the eyes only: screen readers would otherwise
    // announce it every second.
    const started = Date.now();
    const elapsed = document.createElement("span");
    elapsed.className = "elapsed";
    elapsed.setAttribute("aria-hidden", "true");
    show("waiting", "Corvexis", "Waiting for the reply… (turns can take minutes)");
    replyText.append(elapsed);
    const timer = window.setInterval(function () {
      elapsed.textContent = " " + Math.floor((Date.now() - started) / 1000) + " s";
    }, 1000);

    return {
      finish(state, label, text) {
        window.clearInterval(timer);
        show(state, label, text);
      },
    };
  }

  async function send(message) {
    const base = baseAddress();
    const exchange = addExchange(message);
    let response;
    try {
      response = await fetch(base + "/chat", {
        method: "POST",
        headers: withToken({ "content-type": "application/json" }),
        body: JSON.stringify({ message: message }),
      });
    } catch (e) {
      exchange.finish("failed", "Failed: API unreachable",
                      "Could not reach " + base + "/chat (" + networkReason(e) + ")");
      ping();
      return;
    }
    let body = "";
    try {
      body = await response.text();
    } catch (e) {
      exchange.finish("failed", "Failed: connection lost",
                      "The answer from " + base + "/chat broke off (" + networkReason(e) + ")");
      return;
    }
    if (!response.ok) {
      exchange.finish("failed", "Rejected: " + describeStatus(response), body);
      return;
    }
    let reply;
    try {
      reply = JSON.parse(body).reply;
    } catch (e) {
      reply = undefined;
    }
    if (typeof reply !== "string") {
      exchange.finish("failed", "Failed: unexpected answer", body);
    } else if (reply.startsWith(FAILURE_PREFIX)) {
      exchange.finish("failed", "Failed: the chat turn reported an error", reply);
    } else {
      exchange.finish("answered", "Corvexis", reply);
    }
  }

  apiForm.addEventListener("submit", function (event) {
    event.preventDefault();
    saveAddress(baseAddress());
    saveToken(tokenInput.value.trim());
    ping();
  });
  addressInput.addEventListener("change", function () {
    saveAddress(baseAddress());
    ping();
  });
  tokenInput.addEventListener("change", function () {
    saveToken(tokenInput.value.trim());
    ping();
  });

  messageForm.addEventListener("submit", function (event) {
    event.preventDefault();
    const message = messageInput.value;
    if (message.trim() === "") {
      messageInput.focus();
      return;
    }
    messageInput.value = "";
    messageInput.focus();
    send(message);
  });
  messageInput.addEventListener("keydown", function (event) {
    if (event.key === "Enter" && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      messageForm.requestSubmit();
    }
  });

  addressInput.value = loadAddress();
  tokenInput.value = loadToken();
  ping();
})();
