"""Several prompts at once: Engine.generate_batch and Engine.complete_batch.

An engine loaded with ``n_parallel=N`` decodes up to N sequences in one
model step (the weights are read once for all of them); calls made from
several threads run together. These helpers start one call per prompt on a
thread each and return the results in prompt order. On an engine of one
slot they still work, one prompt after another.
"""

import concurrent.futures


def _n_parallel(self):
    """Slots of calls that run together (the ``n_parallel`` it was loaded with)."""
    return self._n_parallel()


def _run(engine, method, prompts, config):
    if isinstance(prompts, (str, bytes)) or not hasattr(prompts, "__iter__"):
        raise TypeError("argument 'prompts': expected a list of str")
    prompts = list(prompts)
    for p in prompts:
        if not isinstance(p, str):
            raise TypeError("argument 'prompts': expected a list of str, found %s" % type(p).__name__)
    if not prompts:
        return []
    configs = config if isinstance(config, (list, tuple)) else [config] * len(prompts)
    if len(configs) != len(prompts):
        raise ValueError("argument 'config': %d configs for %d prompts" % (len(configs), len(prompts)))
    call = getattr(engine, method)
    workers = min(len(prompts), max(1, engine.n_parallel))
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(call, p) if c is None else pool.submit(call, p, c) for p, c in zip(prompts, configs)]
        return [f.result() for f in futures]


def generate_batch(self, prompts, config=None):
    """Generate a text for each prompt; the texts in prompt order.

    ``config`` is one GenerateConfig for every prompt or a list of one per
    prompt. The prompts are decoded together on an engine loaded with
    ``n_parallel`` > 1.
    """
    return _run(self, "generate", prompts, config)


def complete_batch(self, prompts, config=None):
    """Like generate_batch, returning a Completion per prompt."""
    return _run(self, "complete", prompts, config)


def install(engine_type):
    engine_type.n_parallel = property(_n_parallel)
    engine_type.generate_batch = generate_batch
    engine_type.complete_batch = complete_batch
