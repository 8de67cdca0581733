"""The server under the official OpenAI client library (the `openai` npm
package on Node): a completion, a streamed chat, json_schema output and an
error, on the bundled model and on a random-weight model with a chat
vocabulary.

The package lives outside the repository, in QUARN_NPM_DIR (default
~/.cache/quarn-npm; scripts/bootstrap.sh installs it there). Without Node
or the package the test skips, naming what is missing; under CI it fails.
"""

import json
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import in_ci, require_shared

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("uvicorn")

from quarn import server as qserver  # noqa: E402
from test_server import running  # noqa: E402

NPM_DIR = pathlib.Path(os.environ.get("QUARN_NPM_DIR", pathlib.Path.home() / ".cache" / "quarn-npm"))
KEY = "node-test-key"

SCHEMA = {
    "type": "object",
    "properties": {"name": {"type": "string", "maxLength": 10}, "ok": {"type": "boolean"}},
    "required": ["name", "ok"],
}

SCRIPT = r"""
const OpenAI = require(process.env.OPENAI_PACKAGE);
const client = new OpenAI({ baseURL: process.env.BASE_URL + "/v1", apiKey: process.env.API_KEY, maxRetries: 0 });
const model = process.env.MODEL_ID;
const schema = JSON.parse(process.env.SCHEMA);

async function main() {
  const out = {};
  const models = await client.models.list();
  out.models = models.data.map((m) => m.id);

  const c = await client.completions.create({ model, prompt: "Once upon a time", max_tokens: 6, seed: 5,
                                              logit_bias: { "2": -100 } });
  out.completion = { text: c.choices[0].text, finish: c.choices[0].finish_reason, usage: c.usage };

  const stream = await client.chat.completions.create({
    model, stream: true, max_tokens: 12, seed: 2,
    messages: [{ role: "system", content: "Be brief." }, { role: "user", content: "Say something." }],
  });
  let text = "", finish = null, chunks = 0;
  for await (const chunk of stream) {
    chunks += 1;
    const choice = chunk.choices[0];
    if (!choice) continue;
    text += choice.delta?.content ?? "";
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  out.stream = { text, finish, chunks };

  out.json = [];
  for (let seed = 0; seed < 4; seed++) {
    const r = await client.chat.completions.create({
      model, max_tokens: 150, seed,
      messages: [{ role: "user", content: "A name and a flag, as JSON." }],
      response_format: { type: "json_schema", json_schema: { name: "thing", schema, strict: true } },
    });
    out.json.push({ content: r.choices[0].message.content, finish: r.choices[0].finish_reason });
  }

  try {
    await client.chat.completions.create({ model, messages: [{ role: "user", content: "x" }], temperature: -3 });
    out.error = null;
  } catch (e) {
    out.error = { status: e.status, param: e.param ?? null, type: e.type ?? null };
  }
  console.log(JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
"""


def node_and_package():
    node = shutil.which("node")
    package = NPM_DIR / "node_modules" / "openai"
    missing = None
    if node is None:
        missing = "Node.js is not installed (Debian: nodejs)"
    elif not (package / "package.json").exists():
        missing = f"the openai npm package is not in {NPM_DIR} (scripts/bootstrap.sh installs it)"
    if missing:
        if in_ci():
            pytest.fail(missing)
        pytest.skip(missing)
    return node, package


@pytest.fixture(scope="module", params=["bundled", "random-chat"])
def model_path(request, bundled_model, tool, tmp_path_factory):
    if request.param == "bundled":
        return str(bundled_model)
    vocab = require_shared("vocab/ggml-vocab-qwen2.gguf")
    path = tmp_path_factory.mktemp("openai") / "random-qwen2.gguf"
    subprocess.run([str(tool("quarn-random-model")), str(path), "--vocab", str(vocab), "--arch", "qwen2",
                    "--hidden", "64", "--layers", "2", "--ffn", "128", "--seed", "9"], check=True,
                   capture_output=True)
    return str(path)


def test_openai_node_client(model_path, tmp_path):
    node, package = node_and_package()
    engines = qserver.load_engines(model_path, n_ctx=2048)
    model_id = os.path.basename(model_path)
    srv = qserver.Server(engines, model_id, api_key=KEY)
    script = tmp_path / "client.js"
    script.write_text(SCRIPT)
    with running(srv) as url:
        proc = subprocess.run([node, str(script)], capture_output=True, text=True, timeout=600, env={
            **os.environ, "OPENAI_PACKAGE": str(package), "BASE_URL": url, "API_KEY": KEY,
            "MODEL_ID": model_id, "SCHEMA": json.dumps(SCHEMA)})
    srv.close()
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert out["models"] == [model_id]
    assert out["completion"]["finish"] == "length" and out["completion"]["usage"]["completion_tokens"] == 6
    assert out["stream"]["finish"] in ("stop", "length") and out["stream"]["chunks"] >= 2
    ended = [j for j in out["json"] if j["finish"] == "stop"]
    assert ended, out["json"]
    for j in ended:
        jsonschema.validate(json.loads(j["content"]), SCHEMA)
    assert out["error"] == {"status": 400, "param": "temperature", "type": "invalid_request_error"}
