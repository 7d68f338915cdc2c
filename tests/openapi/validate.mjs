// Checks the fake GitHubs' REST replies (the C++ one's, printed by the given executable, and
// the browser scenarios') against the service's published OpenAPI description
// (@octokit/openapi, installed with the browser tests' npm packages): every request the client
// makes must be a documented operation, every reply status one the operation documents, and
// every JSON body must match the schema documented for its status and media type. A fake that
// drifts from the service fails here instead of hiding a fault in the client.
// Usage: node validate.mjs <openapi_replies executable>
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const modules = join(root, "tests", "e2e", "node_modules");
const described = join(modules, "@octokit", "openapi", "generated", "api.github.com.json");
if (!existsSync(described)) {
  console.error(`missing ${described}: run "npm ci" in tests/e2e (make test does)`);
  process.exit(1);
}
const require = createRequire(join(modules, "x.js"));
const Ajv = require("ajv");
const addFormats = require("ajv-formats");

const api = JSON.parse(readFileSync(described, "utf8"));
const ajv = new Ajv({ strict: false, allErrors: true, logger: false });
addFormats(ajv);

// The description's schemas as the validator reads them: "#/components/…" anchored to the
// description (a schema is compiled on its own), and OpenAPI's "nullable" beside a reference
// without a type spelled as JSON Schema.
function anchored(node) {
  if (Array.isArray(node)) return node.map(anchored);
  if (node && typeof node === "object") {
    const out = {};
    for (const [k, v] of Object.entries(node)) out[k] = k === "$ref" && typeof v === "string" && v.startsWith("#/") ? "gh" + v : anchored(v);
    if (out.nullable === true && out.type === undefined) {
      delete out.nullable;
      return { anyOf: [{ type: "null" }, out] };
    }
    return out;
  }
  return node;
}

function follow(node) {
  while (node && node.$ref) node = node.$ref.slice(2).split("/").reduce((o, k) => o[k], api);
  return node;
}

// The documented operation for a request path: the template with the fewest parameters wins
// (".../releases/latest" over ".../releases/{release_id}").
const templates = Object.keys(api.paths).map((t) => ({
  t,
  params: (t.match(/\{/g) || []).length,
  re: new RegExp("^" + t.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{[^}]+\}/g, "[^/]+") + "$"),
}));
function operation(method, path) {
  const hits = templates.filter((x) => x.re.test(path) && api.paths[x.t][method.toLowerCase()]);
  hits.sort((a, b) => a.params - b.params);
  return hits.length ? { template: hits[0].t, op: api.paths[hits[0].t][method.toLowerCase()] } : null;
}

// The media type of the reply's schema: the one asked for ("vnd.github.star+json" is listed as
// "vnd.github.v3.star+json"), else plain JSON.
function schemaFor(response, accept) {
  const content = follow(response).content || {};
  const wanted = (accept || "").split(",").map((s) => s.split(";")[0].trim().replace("vnd.github.v3.", "vnd.github."));
  for (const [type, media] of Object.entries(content)) {
    if (wanted.includes(type.replace("vnd.github.v3.", "vnd.github."))) return media.schema;
  }
  return content["application/json"] ? content["application/json"].schema : null;
}

ajv.addSchema({ components: anchored(api.components) }, "gh");

const cache = new Map();
const generalError = { content: { "application/json": { schema: { $ref: "#/components/schemas/basic-error" } } } };
function check(reply) {
  const found = operation(reply.method, reply.path);
  if (!found) return [`${reply.method} ${reply.path} is not a documented operation`];
  let response = found.op.responses[String(reply.status)];
  // Limits and outages answer any operation, in the service's general error shape.
  if (!response && reply.status >= 400) response = generalError;
  if (!response) return [`status ${reply.status} is not documented for ${reply.method} ${found.template}`];
  if (!/json/.test(reply.type)) return [];  // a raw README: its body is the file itself
  const schema = schemaFor(response, reply.accept);
  if (!schema) return [`no JSON schema documented for ${reply.method} ${found.template} ${reply.status} (${reply.accept})`];
  // Keyed by the description's own schema object: each is compiled once.
  if (!cache.has(schema)) cache.set(schema, ajv.compile(anchored(schema)));
  const validate = cache.get(schema);
  let body;
  try {
    body = JSON.parse(reply.body);
  } catch (e) {
    return [`body is not JSON: ${e.message}`];
  }
  if (validate(body)) return [];
  return validate.errors.slice(0, Number(process.env.OPENAPI_ERRORS || 8)).map((e) => `${e.instancePath || "/"} ${e.message}`);
}

// The browser scenarios' fake GitHub (tests/e2e/lib), asked what the program asks of it.
async function browserFakeReplies() {
  const { FakeGitHub, TOKEN } = createRequire(join(root, "tests", "e2e", "lib", "x.js"))("./fake-github");
  const gh = await new FakeGitHub().start();
  const out = [];
  const ask = async (path, accept, token = TOKEN) => {
    const res = await fetch(gh.base() + path, { headers: { Authorization: "Bearer " + token, Accept: accept } });
    out.push({ from: "browser fake: ", method: "GET", path: path.split("?")[0], accept, status: res.status, type: res.headers.get("content-type") || "", body: await res.text() });
  };
  try {
    const json = "application/vnd.github+json";
    const released = gh.fullName(0);
    const readme = gh.repos.find((r) => r.world.kind === "readme").repo.full_name;
    gh.setDigest(gh.repos[0].world.files[0], "correct");
    gh.replaceRelease(0, gh.repos[0].world.tag, gh.repos[0].world.files);
    await ask("/user", json);
    await ask("/rate_limit", json);
    await ask("/user/starred?per_page=100&page=1", json);
    await ask(`/repos/${released}/releases?per_page=5`, json);
    await ask(`/repos/${readme}/commits?path=README.md&per_page=1`, json);
    await ask(`/repos/${released}/commits?path=README.md&per_page=1`, json);
    await ask(`/repos/${readme}/readme`, "application/vnd.github.raw");
    await ask("/repos/nobody/nothing/releases?per_page=5", json);
    gh.refuseForPace({ status: 429, retryAfter: 3 });
    await ask(`/repos/${released}/releases?per_page=5`, json);
    await ask("/user", json, "wrong");
  } finally {
    await gh.stop();
  }
  return out;
}

const printed = execFileSync(process.argv[2], { encoding: "utf8" }).split("\n").filter(Boolean).map((l) => JSON.parse(l));
const replies = [...printed, ...(await browserFakeReplies())];
let failed = 0;
for (const r of replies) {
  const problems = check(r);
  const what = `${r.from || ""}${r.method} ${r.path} → ${r.status} (${r.accept})`;
  if (problems.length) {
    failed++;
    console.error(`FAIL ${what}:\n  ${problems.join("\n  ")}`);
  } else {
    console.log(`ok   ${what}`);
  }
}

// The check itself must be able to fail: a user without a login is refused.
const user = replies.find((r) => r.path === "/user" && r.status === 200);
if (!user) {
  console.error("no reply for /user: the client's sign-in request was not seen");
  failed++;
} else if (check(Object.assign({}, user, { body: JSON.stringify(Object.assign(JSON.parse(user.body), { login: 5 })) })).length === 0) {
  console.error("a /user reply with a numeric login passed: the schemas are not being applied");
  failed++;
}
if (printed.length === 0) {
  console.error("no replies printed");
  process.exit(1);
}
console.log(`${replies.length - failed} of ${replies.length} replies match the published description`);
process.exit(failed ? 1 : 0);
