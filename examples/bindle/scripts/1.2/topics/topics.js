globalThis.topicsJs = 
[
    {
        "channel": 1,
        "description": "Fractions on the number line",
        "duration": 60,
        "filter": null,
        "id": 1,
        "src": "number-line.html",
        "start": 0,
        "type": 1
    },
    {
        "channel": 1,
        "description": "Which is larger?",
        "duration": 40,
        "filter": 1,
        "id": 2,
        "start": 60,
        "type": 3
    }
]
;