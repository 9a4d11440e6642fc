globalThis.topicsJs = 
[
    {
        "channel": 1,
        "description": "Same denominators",
        "duration": 45,
        "filename": "intro.html",
        "filter": null,
        "id": 1,
        "start": 0,
        "type": 1
    },
    {
        "channel": 1,
        "description": "Finding a common denominator",
        "duration": 90,
        "filename": "worked-example.html",
        "filter": 2,
        "id": 2,
        "start": 45,
        "type": 2
    },
    {
        "channel": 2,
        "description": "Quick quiz",
        "duration": 30,
        "filter": null,
        "id": 3,
        "start": 135,
        "type": 3
    }
]
;