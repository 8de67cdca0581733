"""Embeddings and reranking on an Engine: Engine.embed, Engine.rerank,
Engine.kind and Engine.metadata."""


def embed(self, texts, *, pooling=None, normalize=True, truncate=False, numpy=False):
    """Embed texts.

    Parameters
    ----------
    texts : str, list of str, or list of lists of int
        One text, several texts, or token ids (used as given: no special
        tokens are added). Texts of an encoder are embedded together; each
        only ever attends to its own tokens.
    pooling : {"mean", "cls", "last", "none", "rank"}, optional
        How a text's token rows become one vector; default: the file's
        ``pooling_type``. ``"none"`` gives one vector per token.
    normalize : bool, default True
        L2-normalise each vector (class scores never are).
    truncate : bool, default False
        Cut texts longer than the model's window instead of raising.
    numpy : bool, default False
        Return a NumPy array (2-D; with ``pooling="none"`` a list of
        2-D arrays) instead of lists.

    Returns
    -------
    list of list of float (one per text); a single list for a single str.

    Raises
    ------
    RuntimeError
        A text longer than the window (both numbers named), a text with no
        tokens, or a file that cannot embed.
    """
    single = isinstance(texts, str)
    if single:
        texts = [texts]
    elif not isinstance(texts, (list, tuple)):
        raise TypeError("argument 'texts': expected a str or a list")
    vectors, counts, used, dim = self._embed(list(texts), pooling, normalize, truncate)
    if used == "none":
        vectors = [[v[i * dim:(i + 1) * dim] for i in range(n)] for v, n in zip(vectors, counts)]
    if numpy:
        import numpy as np
        if used == "none":
            vectors = [np.asarray(v, dtype=np.float32).reshape(-1, dim) for v in vectors]
        else:
            vectors = np.asarray(vectors, dtype=np.float32).reshape(len(vectors), dim)
    return vectors[0] if single else vectors


def rerank(self, query, documents, *, truncate=False):
    """Score each document's relevance to the query (a reranking model).

    Returns
    -------
    list of float
        One score per document, in document order (higher is more relevant).
    """
    if isinstance(documents, str) or not isinstance(documents, (list, tuple)):
        raise TypeError("argument 'documents': expected a list of str")
    return self._rerank(query, list(documents), truncate)


def _kind(self):
    """What the file is for: "generation", "embedding" or "rerank"."""
    return self._model_info()[0]


def _pooling(self):
    """The file's pooling ("none", "mean", "cls", "last" or "rank")."""
    return self._model_info()[1]


def _metadata(self):
    """The file's metadata as a dict (arrays of strings, such as the
    vocabulary, are left out)."""
    return self._metadata()


def install(engine_type):
    engine_type.embed = embed
    engine_type.rerank = rerank
    engine_type.kind = property(_kind)
    engine_type.pooling = property(_pooling)
    engine_type.metadata = property(_metadata)
