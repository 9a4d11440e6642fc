// Checks JSON documents against one JSON Schema (draft 2020-12) with Ajv in
// strict mode, the other schemas of its folder loaded for its references.
//
// Usage: node validate_json.js NODE-MODULES valid|invalid SCHEMA DOCUMENT...
// Prints "DOCUMENT valid" or "DOCUMENT invalid" (with Ajv's reasons) for
// each, and exits 1 where a document is not what the second argument says
// every one must be.
"use strict";
const fs = require("fs");
const path = require("path");

const [modules, expected, schemaFile, ...documents] = process.argv.slice(2);
const Ajv2020 = require(path.join(modules, "ajv", "dist", "2020")).default;

// Strict throughout: every "required" names a property defined in its own
// schema object, as strictRequired wants.
const ajv = new Ajv2020({ strict: true, strictRequired: true, allErrors: true });
const readJson = (file) => JSON.parse(fs.readFileSync(file, "utf8"));
const folder = path.dirname(schemaFile);
for (const name of fs.readdirSync(folder).sort()) {
    const other = path.join(folder, name);
    if (name.endsWith(".schema.json") && path.resolve(other) !== path.resolve(schemaFile))
        ajv.addSchema(readJson(other));
}
const validate = ajv.compile(readJson(schemaFile));

let unexpected = 0;
for (const document of documents) {
    const valid = validate(readJson(document));
    console.log(`${document} ${valid ? "valid" : "invalid"}`);
    if (!valid)
        console.log(ajv.errorsText(validate.errors));
    if (valid !== (expected === "valid"))
        ++unexpected;
}
process.exit(unexpected === 0 ? 0 : 1);
