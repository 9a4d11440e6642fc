// Evaluates a JS document as a page's <script> tag would, in a global of its
// own, and checks that it assigns exactly one property of globalThis, deeply
// and strictly equal to the JSON text on standard input.
//
// Usage: node eval_js_document.js <file> <global name> < expected.json
// Exits 0 when equal; otherwise reports the difference and exits non-zero.
'use strict';

const assert = require('assert');
const fs = require('fs');
const vm = require('vm');

const [file, name] = process.argv.slice(2);
if (!file || !name) {
    console.error('usage: node eval_js_document.js <file> <global name> < expected.json');
    process.exit(2);
}

const source = fs.readFileSync(file, 'utf8');
const expectedText = fs.readFileSync(0, 'utf8');

const sandbox = {};
vm.runInNewContext(source, sandbox, { filename: file, timeout: 10000 });
assert.deepStrictEqual(Object.keys(sandbox), [name], `${file} must assign globalThis.${name} and nothing else`);

// Parsed inside the document's own global, so that both values share its
// prototypes and a strict comparison looks at the data only.
sandbox.expectedText = expectedText;
const expected = vm.runInContext('JSON.parse(expectedText)', sandbox);
assert.deepStrictEqual(sandbox[name], expected);
