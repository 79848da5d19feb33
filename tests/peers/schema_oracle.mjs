// Compiles each tool's argument schema with Ajv in strict mode and checks its
// sample arguments against it. Input: [{"name", "schema", "samples": [args...]}];
// answer: {name: {"error": text or null, "valid": [bool per sample]}}.
import { readFileSync } from "node:fs";
import Ajv from "ajv";

const tools = JSON.parse(readFileSync(process.argv[2], "utf8"));
const out = {};
for (const t of tools) {
  const ajv = new Ajv({ strict: true, allErrors: true });
  try {
    const validate = ajv.compile(t.schema);
    out[t.name] = { error: null, valid: t.samples.map((s) => validate(s)) };
  } catch (e) {
    out[t.name] = { error: String(e.message), valid: [] };
  }
}
process.stdout.write(JSON.stringify(out));
