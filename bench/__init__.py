"""The benchmark of the event catalogue: ``python -m bench`` (see __main__)."""
