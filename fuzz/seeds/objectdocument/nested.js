globalThis.x = 
{
    "a": [1, 2.5, "t", null, true],
    "b": {}
}
;