"""Tool calls through the server under real agent clients on Node: the
official `openai` package (a named call, a required parallel answer, an
`auto` call, a streamed call reassembled, its tool runner sending the result
back and the final answer), Vercel's AI SDK (`generateText` with two tools
over several steps) and LangChain.js (`bindTools` + `invoke`).

The packages live outside the repository, in QUARN_NPM_DIR (default
~/.cache/quarn-npm; scripts/bootstrap.sh installs them). Without Node or a
package the test skips, naming what is missing; under CI it fails.
"""

import json
import os
import shutil
import subprocess

import pytest

from conftest import in_ci, require_shared

jsonschema = pytest.importorskip("jsonschema")
pytest.importorskip("uvicorn")

from quarn import Engine  # noqa: E402
from quarn import server as qserver  # noqa: E402
from test_server import running  # noqa: E402
from test_server_openai_client import NPM_DIR  # noqa: E402

KEY = "tools-test-key"
PACKAGES = {"OPENAI_PACKAGE": "openai", "AI_PACKAGE": "ai", "PROVIDER_PACKAGE": "@ai-sdk/openai-compatible",
            "LANGCHAIN_PACKAGE": "@langchain/openai"}

WEATHER = {"type": "object", "properties": {
    "city": {"type": "string", "maxLength": 12},
    "unit": {"type": "string", "enum": ["celsius", "fahrenheit"]}}, "required": ["city", "unit"]}
ADD = {"type": "object", "properties": {
    "a": {"type": "integer", "minimum": -99, "maximum": 99},
    "b": {"type": "integer", "minimum": -99, "maximum": 99}}, "required": ["a", "b"]}
SCHEMAS = {"get_weather": WEATHER, "add": ADD}
TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "Weather in a city",
                                            "parameters": WEATHER}},
         {"type": "function", "function": {"name": "add", "description": "Add two integers", "parameters": ADD}}]

SCRIPT = r"""
const OpenAI = require(process.env.OPENAI_PACKAGE);
const { generateText, tool, jsonSchema, stepCountIs } = require(process.env.AI_PACKAGE);
const { createOpenAICompatible } = require(process.env.PROVIDER_PACKAGE);
const { ChatOpenAI } = require(process.env.LANGCHAIN_PACKAGE);

const baseURL = process.env.BASE_URL + "/v1";
const apiKey = process.env.API_KEY;
const model = process.env.MODEL_ID;
const tools = JSON.parse(process.env.TOOLS);
const bias = JSON.parse(process.env.BIAS);
const client = new OpenAI({ baseURL, apiKey, maxRetries: 0 });
const ask = [{ role: "user", content: "What is the weather in Paris?" }];
const choice = (r) => ({ message: r.choices[0].message, finish: r.choices[0].finish_reason });

async function main() {
  const out = {};
  out.named = choice(await client.chat.completions.create({
    model, messages: ask, tools, max_tokens: 200, seed: 1,
    tool_choice: { type: "function", function: { name: "add" } } }));
  out.parallel = choice(await client.chat.completions.create({
    model, messages: ask, tools, tool_choice: "required", parallel_tool_calls: true, max_tokens: 300, seed: 2 }));
  const auto = { model, messages: ask, tools, tool_choice: "auto", parallel_tool_calls: false, max_tokens: 200,
                 seed: 1 };
  if (bias) auto.logit_bias = bias;
  out.auto = choice(await client.chat.completions.create(auto));

  const stream = await client.chat.completions.create({
    model, messages: ask, tools, tool_choice: "required", parallel_tool_calls: false, max_tokens: 200, seed: 3,
    stream: true });
  const calls = [];
  let finish = null, content = "";
  for await (const chunk of stream) {
    const c = chunk.choices[0];
    if (!c) continue;
    content += c.delta?.content ?? "";
    for (const tc of c.delta?.tool_calls ?? []) {
      calls[tc.index] ??= { id: "", name: "", arguments: "" };
      if (tc.id) calls[tc.index].id = tc.id;
      if (tc.function?.name) calls[tc.index].name += tc.function.name;
      if (tc.function?.arguments) calls[tc.index].arguments += tc.function.arguments;
    }
    if (c.finish_reason) finish = c.finish_reason;
  }
  out.stream = { calls, finish, content };

  // The tool runner calls the function the model asked for and sends its
  // result back; then the final answer.
  const seen = [];
  const runner = client.beta.chat.completions.runTools({
    model, messages: ask, max_tokens: 200, seed: 4,
    tool_choice: { type: "function", function: { name: "get_weather" } },
    tools: [{ type: "function", function: {
      name: "get_weather", description: "Weather in a city", parameters: tools[0].function.parameters,
      parse: JSON.parse, function: (args) => { seen.push(args); return { sky: "sunny", degrees: 21 }; } } }],
  });
  await runner.done();
  const history = runner.messages;
  const final = await client.chat.completions.create({ model, messages: history, max_tokens: 8, seed: 5,
                                                       tools, tool_choice: "none" });
  out.runner = { seen, roles: history.map((m) => m.role), final: choice(final) };

  const provider = createOpenAICompatible({ name: "quarn", baseURL, apiKey });
  const executed = [];
  const result = await generateText({
    model: provider(model), maxRetries: 0, seed: 6, maxOutputTokens: 200,
    prompt: "Look up the weather in Paris, then add 2 and 3.",
    tools: {
      get_weather: tool({ description: "Weather in a city", inputSchema: jsonSchema(tools[0].function.parameters),
                          execute: async (input) => { executed.push(["get_weather", input]); return { sky: "sunny" }; } }),
      add: tool({ description: "Add two integers", inputSchema: jsonSchema(tools[1].function.parameters),
                  execute: async ({ a, b }) => { executed.push(["add", { a, b }]); return a + b; } }),
    },
    toolChoice: "required",
    // Extra body fields for the server: one call per step.
    providerOptions: { quarn: { parallel_tool_calls: false } },
    stopWhen: stepCountIs(3),
    prepareStep: async ({ stepNumber }) => (stepNumber >= 2 ? { toolChoice: "none" } : {}),
  });
  out.aisdk = {
    steps: result.steps.map((s) => ({ finish: s.finishReason, calls: s.toolCalls.map((c) => [c.toolName, c.input]),
                                      results: s.toolResults.length })),
    executed,
  };

  const llm = new ChatOpenAI({ model, apiKey, configuration: { baseURL }, maxRetries: 0, maxTokens: 300,
                               temperature: 1, modelKwargs: { seed: 7 } });
  const bound = llm.bindTools(tools, { tool_choice: "any", parallel_tool_calls: false });
  const msg = await bound.invoke("What is the weather in Paris?");
  out.langchain = msg.tool_calls.map((c) => ({ name: c.name, args: c.args, id: c.id }));
  console.log(JSON.stringify(out));
}
main().catch((e) => { console.error(e); process.exit(1); });
"""


def node_and_packages():
    node = shutil.which("node")
    missing = None
    if node is None:
        missing = "Node.js is not installed (Debian: nodejs)"
    else:
        for name in PACKAGES.values():
            if not (NPM_DIR / "node_modules" / name / "package.json").exists():
                missing = f"the {name} npm package is not in {NPM_DIR} (scripts/bootstrap.sh installs it)"
                break
    if missing:
        if in_ci():
            pytest.fail(missing)
        pytest.skip(missing)
    return node


def validate(call):
    fn = call["function"] if "function" in call else call
    args = fn["arguments"]
    jsonschema.validate(json.loads(args) if isinstance(args, str) else args, SCHEMAS[fn["name"]])


@pytest.fixture(scope="module", params=["gemma4", "qwen2.5", "bundled"])
def served(request, bundled_model, tool, tmp_path_factory):
    """(model path, logit bias that makes the model start a call, or None)."""
    if request.param == "bundled":
        return str(bundled_model), None
    template, vocab = {"gemma4": ("google-gemma-4-31B-it", "gemma-4"),
                       "qwen2.5": ("Qwen-Qwen2.5-7B-Instruct", "qwen2")}[request.param]
    jinja = require_shared(f"templates/{template}.jinja")
    vocab_path = require_shared(f"vocab/ggml-vocab-{vocab}.gguf")
    path = tmp_path_factory.mktemp("clients") / f"{template}.gguf"
    subprocess.run([str(tool("quarn-random-model")), str(path), "--vocab", str(vocab_path), "--arch", "qwen2",
                    "--hidden", "32", "--layers", "1", "--heads", "2", "--kv-heads", "1", "--ffn", "64",
                    "--seed", "3", "--tied", "--chat-template", str(jinja)], check=True, capture_output=True)
    bias = None
    if request.param == "gemma4":
        (trigger,) = Engine.from_gguf(str(path), verbose=False).tokenize("<|tool_call>", add_special=False)
        bias = {str(trigger): 100}
    return str(path), bias


def test_agent_clients_call_tools(served, tmp_path):
    node = node_and_packages()
    path, bias = served
    engines = qserver.load_engines(path, n_ctx=4096)
    model_id = os.path.basename(path)
    srv = qserver.Server(engines, model_id, api_key=KEY)
    script = tmp_path / "agents.js"
    script.write_text(SCRIPT)
    env = {**os.environ, "BASE_URL": "", "API_KEY": KEY, "MODEL_ID": model_id, "TOOLS": json.dumps(TOOLS),
           "BIAS": json.dumps(bias)}
    env.update({k: str(NPM_DIR / "node_modules" / v) for k, v in PACKAGES.items()})
    with running(srv) as url:
        env["BASE_URL"] = url
        proc = subprocess.run([node, str(script)], capture_output=True, text=True, timeout=900, env=env)
    srv.close()
    assert proc.returncode == 0, proc.stderr[-3000:]
    out = json.loads(proc.stdout)

    named = out["named"]
    assert named["finish"] == "tool_calls", named
    assert [c["function"]["name"] for c in named["message"]["tool_calls"]] == ["add"]
    for c in named["message"]["tool_calls"]:
        validate(c)
        assert c["type"] == "function" and c["id"]

    parallel = out["parallel"]
    assert parallel["finish"] in ("tool_calls", "length")
    for c in parallel["message"].get("tool_calls") or []:
        validate(c)
    if parallel["finish"] == "tool_calls":
        assert parallel["message"]["tool_calls"]

    auto = out["auto"]
    for c in auto["message"].get("tool_calls") or []:
        validate(c)
    if bias is not None:
        assert auto["finish"] == "tool_calls", auto

    stream = out["stream"]
    assert stream["finish"] == "tool_calls" and len(stream["calls"]) == 1, stream
    validate(stream["calls"][0])
    assert stream["calls"][0]["id"]

    runner = out["runner"]
    assert len(runner["seen"]) == 1
    jsonschema.validate(runner["seen"][0], WEATHER)
    assert runner["roles"][-2:] == ["assistant", "tool"]
    assert runner["final"]["finish"] in ("stop", "length") and "tool_calls" not in runner["final"]["message"]

    steps = out["aisdk"]["steps"]
    assert len(steps) == 3, steps
    for s in steps[:2]:
        assert s["finish"] == "tool-calls" and s["calls"] and s["results"] == len(s["calls"])
        for name, args in s["calls"]:
            jsonschema.validate(args, SCHEMAS[name])
    assert steps[2]["finish"] in ("stop", "length") and not steps[2]["calls"]
    assert len(out["aisdk"]["executed"]) == sum(len(s["calls"]) for s in steps)

    assert len(out["langchain"]) == 1, out["langchain"]
    (lc,) = out["langchain"]
    jsonschema.validate(lc["args"], SCHEMAS[lc["name"]])
    assert lc["id"]
