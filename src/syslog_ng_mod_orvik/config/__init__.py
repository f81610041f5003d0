"""The event catalogue, its loader and the audit convertor."""
