#!/usr/bin/env node
// Builds the front-end files the site serves into site/assets/vendor/ (git-ignored) from the
// npm packages of this folder, then writes precompressed siblings (.gz, .br) beside every
// static text file the server sends as it is. Run after `npm ci` here; scripts/setup.sh and
// tests/browser/run.sh do both. Running it again rebuilds everything from scratch.
//
// What lands in site/assets/vendor/:
//   bootstrap/bootstrap.min.css        Bootstrap's style sheet without the rules whose classes
//                                      no page, script or Bootstrap's own script uses
//   bootstrap/bootstrap.bundle.min.js  Bootstrap's script (collapse menu, modal dialog)
//   icons/icons.css                    the icons the pages use (class "bi bi-NAME"), each drawn
//                                      from its SVG as a mask, so no icon font is shipped
//   sarabun/sarabun.css, files/        the Thai web font: weights 400, 600, 700, WOFF2 only
//   LICENSE.*                          the licences of the three packages
//   asset-versions.txt                 the version of every file of the site's own style
//                                      sheets, scripts and fonts under site/assets/ (see below)
//
// Versions: each line of asset-versions.txt is "URL-PATH VERSION SIZE", VERSION the first 16
// hex digits of the file's SHA-256. The server's template function `asset` turns a path into
// "PATH?v=VERSION", and the server sends a file asked for with its current version as
// immutable, so a browser keeps it for good and never asks again; a changed file gets a new
// URL. The font files are named from sarabun.css, so its url()s carry their versions too. A
// file edited after this build no longer matches its recorded size or is newer than the
// list: the server then gives its plain URL, checked before each use, until the next build.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const here = __dirname;
const root = path.resolve(here, '..');
const site = path.join(root, 'site');
const nm = path.join(here, 'node_modules');
const out = path.join(site, 'assets', 'vendor');

// Extensions of the files that get .gz and .br siblings.
const TEXT_EXTENSIONS = new Set(['.css', '.js', '.svg', '.json', '.txt']);

function need(rel) {
  const p = path.join(nm, rel);
  if (!fs.existsSync(p)) {
    console.error('build.js: ' + p + ' is missing; run "npm ci" in ' + here + ' first');
    process.exit(1);
  }
  return p;
}

function walk(dir, keep) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return walk(p, keep);
    return keep(p) ? [p] : [];
  });
}

// The site's own pages, templates and scripts (not the built vendor files, not uploads).
function siteSources() {
  const skip = [out, path.join(site, 'images')];
  return walk(site, (p) => /\.(html|js)$/.test(p) && !skip.some((s) => p.startsWith(s + path.sep)));
}

// Every word that may name a class: runs of letters, digits, "-" and "_".
function wordsOf(text, into) {
  for (const m of text.matchAll(/[A-Za-z0-9_-]+/g)) into.add(m[0]);
  return into;
}

// --- Bootstrap's style sheet, trimmed to the classes in use -------------------------------

// Class names that pages build at run time from pieces ('alert-' + kind).
const CLASS_PREFIXES_BUILT_AT_RUN_TIME = ['alert-', 'text-bg-', 'spinner-'];

// Splits a style sheet into top-level items: {prelude, body} for blocks, {text} for statements.
function cssItems(css) {
  const items = [];
  let i = 0;
  while (i < css.length) {
    while (i < css.length && /\s/.test(css[i])) i++;
    if (i >= css.length) break;
    if (css.startsWith('/*', i)) {
      const end = css.indexOf('*/', i + 2);
      items.push({ text: css.slice(i, end + 2) });
      i = end + 2;
      continue;
    }
    let j = i;
    let quote = null;
    while (j < css.length) {
      const c = css[j];
      if (quote) { if (c === '\\') j++; else if (c === quote) quote = null; }
      else if (c === '"' || c === "'") quote = c;
      else if (c === '{' || c === ';') break;
      j++;
    }
    if (css[j] === ';') { items.push({ text: css.slice(i, j + 1) }); i = j + 1; continue; }
    // A block: find its matching closing brace.
    let depth = 0;
    let k = j;
    quote = null;
    for (; k < css.length; k++) {
      const c = css[k];
      if (quote) { if (c === '\\') k++; else if (c === quote) quote = null; continue; }
      if (c === '"' || c === "'") quote = c;
      else if (c === '{') depth++;
      else if (c === '}' && --depth === 0) break;
    }
    items.push({ prelude: css.slice(i, j).trim(), body: css.slice(j + 1, k) });
    i = k + 1;
  }
  return items;
}

function splitSelectors(list) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < list.length; i++) {
    const c = list[i];
    if (c === '(' || c === '[') depth++;
    else if (c === ')' || c === ']') depth--;
    else if (c === ',' && depth === 0) { parts.push(list.slice(start, i)); start = i + 1; }
  }
  parts.push(list.slice(start));
  return parts.map((s) => s.trim()).filter(Boolean);
}

function selectorUsed(selector, used) {
  // Classes inside :not(...) only narrow a match; they need not be in use.
  const positive = selector.replace(/:not\((?:[^()]|\([^()]*\))*\)/g, '');
  for (const m of positive.matchAll(/\.(-?[_a-zA-Z][\w-]*)/g)) {
    const name = m[1];
    if (used.has(name)) continue;
    if (CLASS_PREFIXES_BUILT_AT_RUN_TIME.some((p) => name.startsWith(p))) continue;
    return false;
  }
  return true;
}

function trimCss(css, used) {
  const keep = [];
  for (const item of cssItems(css)) {
    if (item.text !== undefined) {
      if (item.text.startsWith('/*#')) continue; // the source map no longer matches
      keep.push(item.text);
      continue;
    }
    const p = item.prelude;
    if (p.startsWith('@media') || p.startsWith('@supports') || p.startsWith('@layer') || p.startsWith('@container')) {
      const inner = trimCss(item.body, used);
      if (inner) keep.push(p + '{' + inner + '}');
    } else if (p.startsWith('@')) {
      keep.push(p + '{' + item.body + '}');
    } else {
      const selectors = splitSelectors(p).filter((s) => selectorUsed(s, used));
      if (selectors.length) keep.push(selectors.join(',') + '{' + item.body + '}');
    }
  }
  return keep.join('');
}

// --- icons ----------------------------------------------------------------------------------

function iconCss(names) {
  const rules = [
    '/* The icons of the site, drawn from Bootstrap Icons (MIT licence, see LICENSE.bootstrap-icons). */',
    '.bi{display:inline-block;width:1em;height:1em;vertical-align:-.125em;line-height:1}',
    '.bi::before{content:"";display:block;width:100%;height:100%;background-color:currentColor;' +
      '-webkit-mask:var(--bi) center/contain no-repeat;mask:var(--bi) center/contain no-repeat}',
    '@media (forced-colors:active){.bi::before{forced-color-adjust:none;background-color:CanvasText}}',
  ];
  for (const name of names) {
    const svg = fs.readFileSync(path.join(nm, 'bootstrap-icons', 'icons', name + '.svg'), 'utf8')
      .replace(/\s*class="[^"]*"/, '').replace(/\s*fill="currentColor"/, '').replace(/\n\s*/g, '');
    const uri = 'data:image/svg+xml,' + encodeURIComponent(svg).replace(/'/g, '%27');
    rules.push('.bi-' + name + "{--bi:url('" + uri + "')}");
  }
  return rules.join('\n') + '\n';
}

// --- precompressed siblings ----------------------------------------------------------------

function compressSiblings(dirs) {
  let count = 0;
  for (const dir of dirs) {
    for (const file of walk(dir, (p) => TEXT_EXTENSIONS.has(path.extname(p)))) {
      const body = fs.readFileSync(file);
      const stamp = fs.statSync(file).mtime;
      const gz = zlib.gzipSync(body, { level: 9 });
      const br = zlib.brotliCompressSync(body, {
        params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11, [zlib.constants.BROTLI_PARAM_SIZE_HINT]: body.length },
      });
      for (const [ext, data] of [['.gz', gz], ['.br', br]]) {
        fs.writeFileSync(file + ext, data);
        fs.utimesSync(file + ext, stamp, stamp); // same age as the file it stands for
      }
      count++;
    }
  }
  return count;
}

function removeSiblings(dirs) {
  for (const dir of dirs) {
    for (const file of walk(dir, (p) => /\.(gz|br)$/.test(p))) fs.rmSync(file);
  }
}

// --- main -----------------------------------------------------------------------------------

const bootstrapCss = need('bootstrap/dist/css/bootstrap.min.css');
const bootstrapJs = need('bootstrap/dist/js/bootstrap.bundle.min.js');
need('bootstrap-icons/icons');
need('@fontsource/sarabun/400.css');

const sources = siteSources();
const used = new Set();
for (const f of sources) wordsOf(fs.readFileSync(f, 'utf8'), used);
wordsOf(fs.readFileSync(bootstrapJs, 'utf8'), used);

fs.rmSync(out, { recursive: true, force: true });
fs.mkdirSync(path.join(out, 'bootstrap'), { recursive: true });
fs.mkdirSync(path.join(out, 'icons'), { recursive: true });
fs.mkdirSync(path.join(out, 'sarabun', 'files'), { recursive: true });

const fullCss = fs.readFileSync(bootstrapCss, 'utf8');
const trimmed = trimCss(fullCss, used);
fs.writeFileSync(path.join(out, 'bootstrap', 'bootstrap.min.css'), trimmed + '\n');
// Without its source-map comment: the map is not shipped.
fs.writeFileSync(path.join(out, 'bootstrap', 'bootstrap.bundle.min.js'),
  fs.readFileSync(bootstrapJs, 'utf8').replace(/\n?\/\/# sourceMappingURL=\S+\s*$/, '\n'));

// Icons: every "bi-NAME" of the site's pages and scripts that Bootstrap Icons has.
const iconNames = [...used].filter((w) => w.startsWith('bi-')).map((w) => w.slice(3))
  .filter((n) => fs.existsSync(path.join(nm, 'bootstrap-icons', 'icons', n + '.svg'))).sort();
fs.writeFileSync(path.join(out, 'icons', 'icons.css'), iconCss(iconNames));

// Sarabun: the three weights the pages use, each subset as WOFF2 (every face carries its
// unicode-range, so a page fetches only the Thai and Latin files it needs).
let fontCss = '';
for (const w of [400, 600, 700]) {
  for (const f of fs.readdirSync(path.join(nm, '@fontsource/sarabun/files'))) {
    if (f.endsWith('-' + w + '-normal.woff2')) {
      fs.copyFileSync(path.join(nm, '@fontsource/sarabun/files', f), path.join(out, 'sarabun', 'files', f));
    }
  }
  fontCss += fs.readFileSync(path.join(nm, '@fontsource/sarabun', w + '.css'), 'utf8')
    .replace(/,\s*url\([^)]*\.woff\) format\('woff'\)/g, '');
}
fs.writeFileSync(path.join(out, 'sarabun', 'sarabun.css'), fontCss);

for (const [pkg, file] of [['bootstrap', 'LICENSE'], ['bootstrap-icons', 'LICENSE'], ['@fontsource/sarabun', 'LICENSE']]) {
  const p = path.join(nm, pkg, file);
  if (fs.existsSync(p)) fs.copyFileSync(p, path.join(out, 'LICENSE.' + path.basename(pkg)));
}

// Versions of the files the pages link to: fonts first, whose versions go into the font's
// style sheet before that sheet's own version is taken.
const crypto = require('node:crypto');
const versionOf = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex').slice(0, 16);
const urlOf = (file) => '/' + path.relative(site, file).split(path.sep).join('/');
const fontDir = path.join(out, 'sarabun', 'files');
const fontVersions = new Map(fs.readdirSync(fontDir).map((f) => [f, versionOf(path.join(fontDir, f))]));
fs.writeFileSync(path.join(out, 'sarabun', 'sarabun.css'),
  fontCss.replace(/url\(\.\/files\/([^)?]+\.woff2)\)/g, (m, f) => 'url(./files/' + f + '?v=' + fontVersions.get(f) + ')'));
const versioned = walk(path.join(site, 'assets'), (p) => /\.(css|js|woff2)$/.test(p));
const versionLines = versioned.sort().map((f) => urlOf(f) + ' ' + versionOf(f) + ' ' + fs.statSync(f).size);
fs.writeFileSync(path.join(out, 'asset-versions.txt'), versionLines.join('\n') + '\n');

const served = [path.join(site, 'assets'), path.join(site, 'backend_setting', 'css'), path.join(site, 'backend_setting', 'js')];
removeSiblings(served);
const compressed = compressSiblings(served);

console.log('build.js: ' + out + ' built: bootstrap.min.css ' + fullCss.length + ' -> ' + trimmed.length +
  ' bytes, ' + iconNames.length + ' icons, ' + compressed + ' files with .gz and .br siblings, ' +
  versionLines.length + ' versioned files');
