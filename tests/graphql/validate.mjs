// Checks the client's batched GraphQL queries against the service's published schema
// (@octokit/graphql-schema, installed with the browser tests' npm packages): every query must
// validate, and every variable it declares must be given. Fails when a query would fail on the
// service. Usage: node validate.mjs <graphql_queries executable>
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const schemaModule = join(root, "tests", "e2e", "node_modules", "@octokit", "graphql-schema", "index.js");
if (!existsSync(schemaModule)) {
  console.error(`missing ${schemaModule}: run "npm ci" in tests/e2e (make test does)`);
  process.exit(1);
}
const { validate } = await import(pathToFileURL(schemaModule).href);

const lines = execFileSync(process.argv[2], { encoding: "utf8" }).split("\n").filter(Boolean);
let failed = 0;
for (const line of lines) {
  const { name, query, variables } = JSON.parse(line);
  const problems = validate(query).map((e) => e.message);
  for (const m of query.matchAll(/\$(\w+): String!/g)) {
    if (typeof variables[m[1]] !== "string" || variables[m[1]] === "") problems.push(`variable $${m[1]} not given`);
  }
  if (problems.length) {
    failed++;
    console.error(`FAIL ${name}:\n  ${problems.join("\n  ")}\n${query}`);
  } else {
    console.log(`ok   ${name}`);
  }
}
if (lines.length === 0) {
  console.error("no queries printed");
  process.exit(1);
}
process.exit(failed ? 1 : 0);
