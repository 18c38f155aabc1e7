// Checks the local API's OpenAPI document with @apidevtools/swagger-parser and, given a file of
// real answers, each answer's body against the schema the document declares for its route
// and status. Usage: node openapi_check.js <node_modules> <openapi.json> [answers.json]
// answers.json: [{"method": "get", "path": "/api/v1/health", "status": 200, "body": {...}}, ...]
// Prints one line per fault; exits 1 when there is any.
'use strict';
const fs = require('fs');
const path = require('path');

const modules = process.argv[2];
const SwaggerParser = require(path.join(modules, '@apidevtools/swagger-parser'));
const Ajv2020 = require(path.join(modules, 'ajv/dist/2020')).default;

async function main() {
  const text = fs.readFileSync(process.argv[3], 'utf8');
  const faults = [];
  try {
    await SwaggerParser.validate(JSON.parse(text));
  } catch (e) {
    faults.push('document: ' + e.message);
  }
  if (process.argv[4]) {
    const doc = await SwaggerParser.dereference(JSON.parse(text));
    const answers = JSON.parse(fs.readFileSync(process.argv[4], 'utf8'));
    const ajv = new Ajv2020({ strict: false, allErrors: true });
    for (const a of answers) {
      const where = `${a.method.toUpperCase()} ${a.path} ${a.status}`;
      const op = (doc.paths[a.path] || {})[a.method];
      if (!op) { faults.push(`${where}: no such operation`); continue; }
      const declared = op.responses[String(a.status)];
      if (!declared) { faults.push(`${where}: status not declared`); continue; }
      const content = (declared.content || {})['application/json'];
      if (!content) { faults.push(`${where}: no JSON body declared`); continue; }
      const validate = ajv.compile(content.schema);
      if (!validate(a.body))
        faults.push(`${where}: ${ajv.errorsText(validate.errors)} in ${JSON.stringify(a.body).slice(0, 300)}`);
      for (const h of a.headers || []) {
        if (!(declared.headers || {})[h]) faults.push(`${where}: header ${h} not declared`);
      }
    }
  }
  for (const f of faults) console.log(f);
  process.exit(faults.length ? 1 : 0);
}

main().catch((e) => { console.log('checker failed: ' + e.stack); process.exit(2); });
