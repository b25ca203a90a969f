// Writes the page as one file: web/index.html with each "<!-- inline:KIND ... -->" line replaced
// by the file it names (style, script, or text for a script of another type), ENGINE being the
// compiled engine.   node inline.js WEBDIR ENGINE.js OUT.html
"use strict";
const fs = require("fs");
const path = require("path");

const [webDir, enginePath, outPath] = process.argv.slice(2);
const template = fs.readFileSync(path.join(webDir, "index.html"), "utf8");

// A script or style may not hold the text that would end its element early.
function safe(text, tag) {
  return text.replace(new RegExp(`</(${tag})`, "gi"), "<\\/$1");
}

const page = template.replace(/^<!-- inline:(\w+) (.+?) -->$/gm, (line, kind, args) => {
  const words = args.split(" ");
  const source = words[words.length - 1];
  const file = source === "ENGINE" ? enginePath : path.join(webDir, source);
  const text = fs.readFileSync(file, "utf8");
  switch (kind) {
    case "style": return `<style>\n${safe(text, "style")}</style>`;
    case "script": return `<script>\n${safe(text, "script")}</script>`;
    case "text": return `<script type="text/plain" id="${words[0]}">\n${safe(text, "script")}</script>`;
    default: throw new Error(`unknown inline kind ${kind}`);
  }
});
fs.writeFileSync(outPath, page);
