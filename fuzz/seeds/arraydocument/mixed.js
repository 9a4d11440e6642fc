globalThis.x = 
[
    {"a": 1},
    [],
    "s"
]
;