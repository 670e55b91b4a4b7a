"""Integrations of the decoding operator with model libraries; each is
imported only when used (``import vandrel.integrations.transformers``)."""
