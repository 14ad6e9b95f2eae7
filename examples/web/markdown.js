// A small, well-defined subset of Markdown, turned into DOM nodes for the
// replies of the web chat. Nothing is ever parsed as HTML: every piece of text
// becomes a text node, so markup in a reply is shown as the characters it is.
//
// Blocks: ATX headings ("# " to "###### "), fenced code blocks (``` or ~~~,
// with an optional language word), lists ("- ", "* ", "+ ", "1. ", "1) "),
// block quotes ("> "), pipe tables (a header row, a delimiter row such as
// "|---|:--:|", then rows), thematic breaks ("---", "***", "___") and
// paragraphs, whose line breaks are kept.
// Inline: `code`, **strong** or __strong__, *emphasis* or _emphasis_,
// [links](https://...) and backslash escapes. A link becomes one only for
// http:, https: and mailto: addresses; any other (javascript:, data:, a
// relative address) stays text as written.
"use strict";

window.CorvexisMarkdown = (function () {
  const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
  const FENCE = /^ {0,3}(`{3,}|~{3,})[ \t]*([^`\s]*)[^`]*$/;
  const BULLET = /^ {0,3}([-*+])[ \t]+(.*)$/;
  const ORDERED = /^ {0,3}(\d{1,9})([.)])[ \t]+(.*)$/;
  const QUOTE = /^ {0,3}>[ ]?(.*)$/;
  const BREAK = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
  const TABLE_DELIMITER = /^ *\|? *:?-+:? *(?:\| *:?-+:? *)*\|? *$/;
  const SAFE_LINK = /^(?:https?:\/\/|mailto:)[^\s]+$/i;
  // Headings inside a reply sit below the page's own h1 and h2.
  const HEADING_LEVEL_OFFSET = 2;

  function element(name, className) {
    const node = document.createElement(name);
    if (className) {
      node.className = className;
    }
    return node;
  }

  function isBlank(line) {
    return line.trim() === "";
  }

  // A table row's cells, without the outer pipes; "\|" is a pipe in a cell.
  function tableCells(line) {
    let text = line.trim();
    if (text.startsWith("|")) {
      text = text.slice(1);
    }
    if (text.endsWith("|") && !text.endsWith("\\|")) {
      text = text.slice(0, -1);
    }
    const cells = [];
    let cell = "";
    for (let i = 0; i < text.length; i++) {
      if (text[i] === "\\" && text[i + 1] === "|") {
        cell += "|";
        i++;
      } else if (text[i] === "|") {
        cells.push(cell.trim());
        cell = "";
      } else {
        cell += text[i];
      }
    }
    cells.push(cell.trim());
    return cells;
  }

  function isTableStart(lines, i) {
    return i + 1 < lines.length && lines[i].includes("|") && TABLE_DELIMITER.test(lines[i + 1]) &&
           tableCells(lines[i]).length === tableCells(lines[i + 1]).length;
  }

  // Whether a line ends the paragraph before it by starting a block of its own.
  function startsBlock(lines, i) {
    const line = lines[i];
    return HEADING.test(line) || FENCE.test(line) || BULLET.test(line) || ORDERED.test(line) ||
           QUOTE.test(line) || BREAK.test(line) || isTableStart(lines, i);
  }

  // Inline spans, appended to `parent`.
  function appendInline(parent, text) {
    let plain = "";
    function flush() {
      if (plain) {
        parent.append(document.createTextNode(plain));
        plain = "";
      }
    }
    let i = 0;
    while (i < text.length) {
      const c = text[i];
      if (c === "\\" && i + 1 < text.length && /[!-/:-@[-`{-~]/.test(text[i + 1])) {
        plain += text[i + 1];
        i += 2;
        continue;
      }
      if (c === "`") {
        let ticks = 1;
        while (text[i + ticks] === "`") {
          ticks++;
        }
        const fence = "`".repeat(ticks);
        const end = text.indexOf(fence, i + ticks);
        if (end > i + ticks - 1) {
          flush();
          const code = element("code");
          let inner = text.slice(i + ticks, end);
          if (inner.length > 1 && inner.startsWith(" ") && inner.endsWith(" ") && inner.trim()) {
            inner = inner.slice(1, -1);
          }
          code.textContent = inner;
          parent.append(code);
          i = end + ticks;
          continue;
        }
        plain += fence;
        i += ticks;
        continue;
      }
      if ((c === "*" || c === "_") && text[i + 1] === c) {
        const end = text.indexOf(c + c, i + 2);
        if (end > i + 2 && !/\s/.test(text[i + 2]) && !/\s/.test(text[end - 1])) {
          flush();
          const strong = element("strong");
          appendInline(strong, text.slice(i + 2, end));
          parent.append(strong);
          i = end + 2;
          continue;
        }
      } else if (c === "*" || c === "_") {
        const end = text.indexOf(c, i + 1);
        // An underscore inside a word (snake_case) is not emphasis.
        const wordBefore = c === "_" && i > 0 && /\w/.test(text[i - 1]);
        const wordAfter = c === "_" && end >= 0 && /\w/.test(text[end + 1] || "");
        if (end > i + 1 && !wordBefore && !wordAfter && !/\s/.test(text[i + 1]) &&
            !/\s/.test(text[end - 1]) && text[end + 1] !== c) {
          flush();
          const em = element("em");
          appendInline(em, text.slice(i + 1, end));
          parent.append(em);
          i = end + 1;
          continue;
        }
      } else if (c === "[") {
        const close = text.indexOf("](", i + 1);
        const end = close < 0 ? -1 : text.indexOf(")", close + 2);
        if (close > i && end > close) {
          const label = text.slice(i + 1, close);
          const address = text.slice(close + 2, end).trim();
          if (!label.includes("[") && SAFE_LINK.test(address)) {
            flush();
            const link = element("a");
            link.href = address;
            link.rel = "noopener noreferrer";
            link.target = "_blank";
            appendInline(link, label);
            parent.append(link);
            i = end + 1;
            continue;
          }
        }
      }
      plain += c;
      i++;
    }
    flush();
  }

  // Lines of one paragraph, kept as written but for leading blanks.
  function appendParagraphText(parent, lines) {
    appendInline(parent, lines.map((line) => line.replace(/^[ \t]+/, "")).join("\n"));
  }

  function renderList(lines, i, ordered) {
    const pattern = ordered ? ORDERED : BULLET;
    const first = pattern.exec(lines[i]);
    const list = element(ordered ? "ol" : "ul");
    if (ordered && first[1] !== "1") {
      list.start = Number(first[1]);
    }
    let item = null;
    let itemLines = [];
    function finishItem() {
      if (item) {
        appendParagraphText(item, itemLines);
        list.append(item);
      }
    }
    while (i < lines.length) {
      const match = pattern.exec(lines[i]);
      if (match) {
        finishItem();
        item = element("li");
        itemLines = [ordered ? match[3] : match[2]];
      } else if (!isBlank(lines[i]) && /^[ \t]+\S/.test(lines[i]) && !startsBlock(lines, i)) {
        // An indented line continues the item.
        itemLines.push(lines[i]);
      } else if (isBlank(lines[i]) && i + 1 < lines.length && pattern.test(lines[i + 1])) {
        // A blank line between items keeps the list going.
      } else {
        break;
      }
      i++;
    }
    finishItem();
    return { node: list, next: i };
  }

  function renderTable(lines, i) {
    const alignments = tableCells(lines[i + 1]).map((cell) => {
      const left = cell.startsWith(":");
      const right = cell.endsWith(":");
      return left && right ? "center" : right ? "right" : left ? "left" : "";
    });
    const wrapper = element("div", "md-table");
    const table = element("table");
    const head = element("thead");
    const headRow = element("tr");
    tableCells(lines[i]).forEach((cell, n) => {
      const th = element("th");
      th.scope = "col";
      if (alignments[n]) {
        th.style.textAlign = alignments[n];
      }
      appendInline(th, cell);
      headRow.append(th);
    });
    head.append(headRow);
    table.append(head);
    const body = element("tbody");
    i += 2;
    while (i < lines.length && !isBlank(lines[i]) && lines[i].includes("|")) {
      const row = element("tr");
      const cells = tableCells(lines[i]);
      for (let n = 0; n < alignments.length; n++) {
        const td = element("td");
        if (alignments[n]) {
          td.style.textAlign = alignments[n];
        }
        appendInline(td, cells[n] || "");
        row.append(td);
      }
      body.append(row);
      i++;
    }
    table.append(body);
    wrapper.append(table);
    return { node: wrapper, next: i };
  }

  // The blocks of `lines`, appended to `parent`.
  function appendBlocks(parent, lines) {
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (isBlank(line)) {
        i++;
        continue;
      }
      let match = FENCE.exec(line);
      if (match) {
        const fence = match[1];
        const pre = element("pre");
        const code = element("code");
        if (match[2]) {
          code.dataset.language = match[2];
        }
        const body = [];
        i++;
        while (i < lines.length && !(lines[i].trim().startsWith(fence) &&
                                     lines[i].trim().replace(/[`~]/g, "") === "")) {
          body.push(lines[i]);
          i++;
        }
        i++;  // the closing fence, or the end of the reply
        code.textContent = body.join("\n");
        pre.append(code);
        parent.append(pre);
        continue;
      }
      match = HEADING.exec(line);
      if (match) {
        const level = Math.min(match[1].length + HEADING_LEVEL_OFFSET, 6);
        const heading = element("h" + level, "md-heading");
        appendInline(heading, match[2] || "");
        parent.append(heading);
        i++;
        continue;
      }
      if (BREAK.test(line)) {
        parent.append(element("hr"));
        i++;
        continue;
      }
      if (isTableStart(lines, i)) {
        const table = renderTable(lines, i);
        parent.append(table.node);
        i = table.next;
        continue;
      }
      if (BULLET.test(line) || ORDERED.test(line)) {
        const list = renderList(lines, i, ORDERED.test(line));
        parent.append(list.node);
        i = list.next;
        continue;
      }
      if (QUOTE.test(line)) {
        const quoted = [];
        while (i < lines.length && QUOTE.test(lines[i])) {
          quoted.push(QUOTE.exec(lines[i])[1]);
          i++;
        }
        const quote = element("blockquote");
        appendBlocks(quote, quoted);
        parent.append(quote);
        continue;
      }
      const paragraph = [line];
      i++;
      while (i < lines.length && !isBlank(lines[i]) && !startsBlock(lines, i)) {
        paragraph.push(lines[i]);
        i++;
      }
      const p = element("p");
      appendParagraphText(p, paragraph);
      parent.append(p);
    }
  }

  // The reply as a fragment of DOM nodes.
  function render(text) {
    const fragment = document.createDocumentFragment();
    appendBlocks(fragment, text.replace(/\r\n?/g, "\n").split("\n"));
    return fragment;
  }

  return { render: render };
})();
